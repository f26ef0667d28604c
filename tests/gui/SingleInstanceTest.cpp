// Two starts of the real program: the second hands over to the first and
// ends at once; the first is asked to come forward. The program notes in a
// marker file when it listens and when it is asked.
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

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

    // Whether a new start reaches the running copy and is answered, tried
    // until that copy listens.
    bool RunningCopyAnswers() const {
        for (int tries = 0; tries < 30; ++tries) {
            if (StartAnother().contains("its window was brought forward")) return true;
            QThread::msleep(200);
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
        QVERIFY(RunningCopyAnswers());
        QCOMPARE(first.state(), QProcess::Running);

        // The first copy ends without cleaning up (its lock and socket stay
        // behind): a new start still becomes the running copy.
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QProcess third;
        Start(third);
        QVERIFY(third.waitForStarted());
        QVERIFY(RunningCopyAnswers());
        QCOMPARE(third.state(), QProcess::Running);
        third.terminate();
        QVERIFY(third.waitForFinished(30000));
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
