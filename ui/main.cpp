// The desktop program's entry point.
#include <QApplication>
#include <QCommandLineParser>
#include <csignal>

#include "ui/MainApp.h"

int main(int argc, char** argv) {
    // A file-size limit makes a write fail with EFBIG, which the job reports
    // and undoes, instead of killing the program mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lockvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setDesktopFileName(QStringLiteral("lockvane"));

    // The desktop has no "start minimised" state to hand over, so it is an
    // option of our own (the desktop entry offers it as an action).
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Builds self-extracting encrypted archives."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption minimized(QStringLiteral("minimized"),
                                       QStringLiteral("Start in the notification area, without the window."));
    parser.addOption(minimized);
    parser.process(app);

    lockvane::CMainApp theApp;
    return theApp.InitInstance(parser.isSet(minimized));
}
