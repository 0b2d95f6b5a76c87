#pragma once
// A window that shows every control of the interface kit in its states, for
// a look at the kit at a glance (and for the desktop test's screenshot).
#include <QGridLayout>
#include <QString>
#include <QWidget>

#include <vector>

namespace pm {

class Progress;

class KitGallery : public QWidget {
    Q_OBJECT
public:
    struct Sample {
        QString name;
        QWidget* widget;
        bool solidFill;  // a plain fill by design: drawn when it differs from the page
    };

    explicit KitGallery(QWidget* parent = nullptr);
    ~KitGallery() override;
    const std::vector<Sample>& samples() const { return samples_; }
    static QColor pageColor();

private:
    QWidget* add(QGridLayout* grid, int row, int column, const QString& name, QWidget* widget, bool solidFill = false);

    std::vector<Sample> samples_;
    Progress* progress_ = nullptr;
};

}  // namespace pm
