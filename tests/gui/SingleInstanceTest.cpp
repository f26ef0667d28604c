// Starts of the real program: once the first listens, a second start hands
// over to it and ends at once, saying the first was brought forward (which
// the first confirms by its answer).
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include "ui/MainApp.h"

class SingleInstanceTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_folder;

    // Starts a second copy and returns what it said: it hands over to the
    // running copy and ends at once.
    QByteArray StartAnother() const {
        QProcess other;
        Start(other);
        if (!other.waitForFinished(30000)) return "did not end";
        if (other.exitStatus() != QProcess::NormalExit || other.exitCode() != 0) return "failed";
        return other.readAllStandardOutput();
    }

    // Waits until the running copy accepts connections where every start
    // looks for it (a copy started before that would take over itself).
    bool WaitUntilListening() const {
        const QString path = m_folder.path() + QLatin1Char('/') + lockvane::CMainApp::InstanceKey();
        for (int tries = 0; tries < 300; ++tries) {
            QLocalSocket probe;
            probe.connectToServer(path);
            if (probe.waitForConnected(100)) return true;
            QThread::msleep(100);
        }
        return false;
    }

    void Start(QProcess& process) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", m_folder.path());
        env.insert("LOCKVANE_REGISTRY", m_folder.filePath("registry"));
        process.setProcessEnvironment(env);
        process.start(LOCKVANE_GUI_PROGRAM, {});
    }

private slots:
    void initTestCase() {
        QVERIFY(m_folder.isValid());
        QFile::setPermissions(m_folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void secondStartHandsOverAndEnds() {
        QProcess first;
        Start(first);
        QVERIFY(first.waitForStarted());
        QVERIFY(WaitUntilListening());
        QVERIFY(StartAnother().contains("its window was brought forward"));
        QCOMPARE(first.state(), QProcess::Running);

        // The first copy ends without cleaning up (its lock and socket stay
        // behind): a new start still becomes the running copy.
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QProcess third;
        Start(third);
        QVERIFY(third.waitForStarted());
        QVERIFY(WaitUntilListening());
        QVERIFY(StartAnother().contains("its window was brought forward"));
        QCOMPARE(third.state(), QProcess::Running);
        third.terminate();
        QVERIFY(third.waitForFinished(30000));
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
