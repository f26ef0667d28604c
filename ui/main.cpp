// The desktop program's entry point.
#include <QApplication>

#include "ui/MainApp.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lockvane"));
    QApplication::setDesktopFileName(QStringLiteral("lockvane"));
    lockvane::CMainApp theApp;
    return theApp.InitInstance();
}
