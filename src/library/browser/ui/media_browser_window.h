#pragma once
// The "My videos" window: a light window whose first placement fits a whole
// number of grid columns on the first screen (centred, 90 % of its height,
// never smaller afterwards), with a title bar strip that shows either the
// sync and web options (grid) or a My Videos button and the playing video's
// name (player).
#include <QRect>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace pm {

class ToolbarOption;

class ToolbarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 52;
    static constexpr int kItemsWidth = 102;

    explicit ToolbarView(QWidget* parent = nullptr);
    ToolbarOption* items() const { return items_; }
    QPushButton* myVideos() const { return myVideos_; }
    QLabel* title() const { return title_; }
    // Run by the My Videos button: back to the grid.
    std::function<void()> showMyVideos;

    void showGridControls();
    void showPlayerControls();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ToolbarOption* items_ = nullptr;
    QPushButton* myVideos_ = nullptr;
    QLabel* title_ = nullptr;
};

class MediaBrowserWindow : public QWidget {
    Q_OBJECT
public:
    explicit MediaBrowserWindow(QWidget* parent = nullptr);

    // The width of n grid columns: n cells of 244, n - 1 gaps of 26 and the
    // insets of 35 on either side.
    static int gridWidth(int columns) { return 270 * columns + 44; }
    // The first frame on a screen's visible area: the most columns (4 to 0)
    // that fit, centred, 90 % of the height.
    static QRect firstFrame(const QRect& visible);

    ToolbarView* toolbar() const { return toolbar_; }
    QWidget* container() const { return container_; }
    // Places the window on the first screen the first time; later calls
    // keep the frame the user gave it.
    void placeOnFirstShow();
    bool frameRectFetched() const { return frameRectFetched_; }

    // Called when the window is closed or hidden by the user.
    std::function<void()> didHide;
    std::function<void()> willShow;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ToolbarView* toolbar_ = nullptr;
    QWidget* container_ = nullptr;
    bool frameRectFetched_ = false;
};

}  // namespace pm
