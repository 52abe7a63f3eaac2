#include "manager/pictures.h"

#include <QPainter>
#include <QSvgRenderer>
#include <mutex>

// The pictures are compiled into the manager's static library, whose resource initialiser the
// linker would drop unless something names it.
static void initPictures() { Q_INIT_RESOURCE(skyrelmgr); }

namespace skyrel::manager {

QPixmap picture(const QString& name, int size) {
    static std::once_flag once;
    std::call_once(once, initPictures);
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    if (!renderer.isValid()) return {};
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

QIcon pictureIcon(const QString& name) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(picture(name, size));
    return icon;
}

}  // namespace skyrel::manager
