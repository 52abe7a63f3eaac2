/*
 * Builds the cannot-start error text and provides the one shared MessageSink that shows modal
 * QMessageBox boxes.
 */
#include "manager/messages.h"

#include <QMessageBox>

namespace skyrel::manager {

// Example: the reason "Not authorized." gives "Cannot start process.\nReason: Not authorized.".
QString cannotStartText(const QString& reason) {
    return QLatin1String(kCannotStart) + QStringLiteral("\nReason: ") + reason;
}

namespace {

class BoxMessages : public MessageSink {
  public:
    void error(QWidget* parent, const QString& text) override {
        QMessageBox::critical(parent, QStringLiteral("Skyrel"), text);
    }
    void updateNotice(QWidget* parent) override {
        QMessageBox::information(parent, QLatin1String(kUpdateTitle), QLatin1String(kUpdateText));
    }
};

}  // namespace

// The function-local static is built on the first call, and every caller gets that same instance
// for the rest of the run.
MessageSink& boxMessages() {
    static BoxMessages boxes;
    return boxes;
}

}  // namespace skyrel::manager
