/*
 * Makes Qt's accessibility layer read a progress bar as text that suits the run. An installed
 * factory answers requests for a bar's interface with an object that serves as both widget and
 * value interface. That object stores no numbers of its own: each query reads the bar as it is
 * then.
 */
#include "accessible_progress.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QProgressBar>

namespace rq7::ui {

namespace {

class AccessibleProgress : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleProgress(QProgressBar* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    // The cast to the value base comes before the loss of type to void*, since with two bases its
    // address can differ from this.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            // The dialog keeps the run's numbers as the bar's description while they show.
            const QString numbers = Bar()->accessibleDescription();
            if (!numbers.isEmpty()) {
                return numbers;
            }
            const int span = Bar()->maximum() - Bar()->minimum();
            // An empty range, as in a busy bar with 0 to 0, would divide by zero. The 64-bit
            // product cannot overflow, and the result is cut: 200 of 0 to 300 gives 66.
            const int percent =
                span <= 0 ? 0
                          : static_cast<int>(100LL * (Bar()->value() - Bar()->minimum()) / span);
            return QString::number(percent) + QStringLiteral(" %");
        }
        return QAccessibleWidget::text(kind);
    }

    QVariant currentValue() const override { return Bar()->value(); }
    void setCurrentValue(const QVariant&) override {} // the bar only shows
    QVariant maximumValue() const override { return Bar()->maximum(); }
    QVariant minimumValue() const override { return Bar()->minimum(); }
    QVariant minimumStepSize() const override { return 0; }

private:
    QProgressBar* Bar() const { return static_cast<QProgressBar*>(widget()); }
};

QAccessibleInterface* ProgressFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QProgressBar") && object != nullptr && object->isWidgetType()) {
        return new AccessibleProgress(static_cast<QProgressBar*>(object));
    }
    // Null leaves the object to Qt's other factories.
    return nullptr;
}

} // namespace

void InstallAccessibleProgress() {
    static const bool installed = [] {
        QAccessible::installFactory(ProgressFactory);
        return true;
    }();
    (void)installed;
}

} // namespace rq7::ui
