// Two starts of the real program: the second hands over to the first and
// ends at once; the first is asked to come forward. The program notes in a
// marker file when it listens and when it is asked.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class SingleInstanceTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_folder;

    QByteArray Marker() const {
        QFile marker(m_folder.filePath("marker"));
        return marker.open(QIODevice::ReadOnly) ? marker.readAll() : QByteArray();
    }

    void Start(QProcess& process) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", m_folder.path());
        env.insert("LOCKVANE_REGISTRY", m_folder.filePath("registry"));
        env.insert("LOCKVANE_TEST_ACTIVATION_MARKER", m_folder.filePath("marker"));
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
        QTRY_COMPARE_WITH_TIMEOUT(Marker(), QByteArray("listening\n"), 30000);

        QProcess second;
        Start(second);
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(Marker(), QByteArray("listening\ncome forward\n"), 30000);
        QCOMPARE(first.state(), QProcess::Running);

        // The first copy ends without cleaning up (its lock and socket stay
        // behind): a new start still becomes the running copy.
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QProcess third;
        Start(third);
        QTRY_COMPARE_WITH_TIMEOUT(Marker(), QByteArray("listening\ncome forward\nlistening\n"), 30000);

        QProcess fourth;
        Start(fourth);
        QVERIFY(fourth.waitForFinished(30000));
        QCOMPARE(fourth.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(Marker(), QByteArray("listening\ncome forward\nlistening\ncome forward\n"), 30000);
        QCOMPARE(third.state(), QProcess::Running);
        third.terminate();
        QVERIFY(third.waitForFinished(30000));
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
