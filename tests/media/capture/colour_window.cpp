// A full-screen window that turns red, green and blue, one second each, for
// the capture tests on a real Wayland desktop. It paints 25 times a second,
// as a playing video would: a desktop portal may hold a picture back until
// the next one comes. (Not at every frame of the compositor: with software
// rendering each picture costs the compositor, the portal and the reader a
// copy of the whole screen, too much for a loaded test machine.) Prints
// "shown" once its first colour is on the screen.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {

class ColourWindow : public QWidget {
public:
    ColourWindow() {
        setAttribute(Qt::WA_OpaquePaintEvent);
        frames_.setTimerType(Qt::PreciseTimer);
        frames_.setInterval(40);
        QObject::connect(&frames_, &QTimer::timeout, this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        static const QColor colours[] = {Qt::red, Qt::green, Qt::blue};
        if (!clock_.isValid()) {
            clock_.start();
            frames_.start();
            QTimer::singleShot(200, [] {
                std::puts("shown");
                std::fflush(stdout);
            });
        }
        QPainter(this).fillRect(rect(), colours[(clock_.elapsed() / 1000) % 3]);
    }

private:
    QTimer frames_;
    QElapsedTimer clock_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ColourWindow window;
    window.showFullScreen();
    return app.exec();
}
