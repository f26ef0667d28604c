// The desktop program's entry point.
#include <QApplication>
#include <csignal>

#include "ui/MainApp.h"

int main(int argc, char** argv) {
    // A file-size limit makes a write fail with EFBIG, which the job reports
    // and undoes, instead of killing the program mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lockvane"));
    QApplication::setDesktopFileName(QStringLiteral("lockvane"));
    lockvane::CMainApp theApp;
    return theApp.InitInstance();
}
