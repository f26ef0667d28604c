// Saves a rectangle of the X screen, window-manager frames included, as a
// PNG: the desktop tour's camera. Usage: gui_screen_grab FILE X Y WIDTH HEIGHT
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s FILE X Y WIDTH HEIGHT\n", argv[0]);
        return 64;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("QT_SCALE_FACTOR");  // the rectangle is in the screen's own pixels
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 3;
    const QPixmap shot = screen->grabWindow(0, QString(argv[2]).toInt(), QString(argv[3]).toInt(),
                                            QString(argv[4]).toInt(), QString(argv[5]).toInt());
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 3;
}
