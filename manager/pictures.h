// The manager's pictures, drawn from the SVG files compiled into the program.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace skyrel::manager {

// The picture `name` ("running", "stopped", "neutral", "pass", "fail", "pending", "shield",
// "skyrelmgr") at `size` pixels square; a null pixmap for an unknown name.
QPixmap picture(const QString& name, int size);
// The same picture as an icon in the usual tray and button sizes.
QIcon pictureIcon(const QString& name);

}  // namespace skyrel::manager
