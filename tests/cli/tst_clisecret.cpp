// A password is kept out of core dumps: from before evizad reads it, the
// process is not dumpable and its core file size limit is 0. Seen from
// outside, as the kernel shows it: the /proc entries of a process that is
// not dumpable belong to root, and /proc/PID/limits shows the core limit.

#include "clitestutil.h"

#include <QtTest>

#include <grp.h>
#include <sys/stat.h>

using namespace clitest;

namespace {

// Runs as a user other than root, so that who owns its /proc entries
// tells whether it is dumpable, with core files allowed as far as the
// hard limit lets them be.
class UnprivilegedProcess : public QProcess
{
public:
    static uid_t childUid() { return ::getuid() == 0 ? uid_t(65534) : ::getuid(); }

protected:
    void setupChildProcess() override
    {
        ::setsid();
        rlimit core = {};
        if (::getrlimit(RLIMIT_CORE, &core) == 0) {
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
        }
        if (::getuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(126);
        }
    }
};

// Who the kernel says owns the process's /proc entries (the folder itself
// keeps the owner it was made with); -1 when it is gone.
qint64 procOwner(qint64 pid)
{
    struct stat status;
    if (::stat(QByteArray("/proc/" + QByteArray::number(pid) + "/status").constData(), &status) != 0)
        return -1;
    return qint64(status.st_uid);
}

// The soft limit on core files, as /proc/PID/limits shows it.
QByteArray coreLimit(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max core file size"))
            return line.mid(26).simplified().split(' ').value(0);
    }
    return QByteArray();
}

// Blocked in a wait (on the password or the archive), not starting up.
bool isWaiting(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = status.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2, 1) == "S";
}

} // namespace

class TestCliSecret : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void notDumpableWhileWaitingForPassword_data();
    void notDumpableWhileWaitingForPassword();

private:
    QTemporaryDir m_dir;
    QString m_archive;
    QString m_fifo;
};

void TestCliSecret::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Readable by the user the program runs as.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                    | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                    | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                                    | QFileDevice::ExeGroup));
    WriterOptions options;
    options.encrypted = true;
    options.compression = 1;
    options.password = QStringLiteral("pw");
    m_archive = m_dir.filePath(QStringLiteral("site.wpress"));
    QVERIFY(writeFile(m_archive,
                      buildArchive({{QStringLiteral("d"), QStringLiteral("f.txt"), QByteArray("secret")}}, options)));
    QVERIFY(QFile::setPermissions(m_archive, QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup));
    m_fifo = m_dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(m_fifo).constData(), 0666), 0);
    QCOMPARE(::chmod(QFile::encodeName(m_fifo).constData(), 0666), 0);
}

void TestCliSecret::notDumpableWhileWaitingForPassword_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("holdsPassword");
    QTest::newRow("--password-stdin") << QStringList{QStringLiteral("-t"), QStringLiteral("--password-stdin"),
                                                     QStringLiteral("{archive}")}
                                      << true;
    QTest::newRow("--password-file on a FIFO")
        << QStringList{QStringLiteral("-t"), QStringLiteral("--password-file"), QStringLiteral("{fifo}"),
                       QStringLiteral("{archive}")}
        << true;
    QTest::newRow("--salvage, --password-stdin")
        << QStringList{QStringLiteral("--salvage"), QStringLiteral("-t"), QStringLiteral("--password-stdin"),
                       QStringLiteral("{archive}")}
        << true;
    // No password in sight: the process stays as it was, which shows that
    // the check sees the difference.
    QTest::newRow("-l, the archive a FIFO") << QStringList{QStringLiteral("-l"), QStringLiteral("{fifo}")} << false;
}

void TestCliSecret::notDumpableWhileWaitingForPassword()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, holdsPassword);
    for (QString &argument : arguments)
        argument.replace(QLatin1String("{archive}"), m_archive).replace(QLatin1String("{fifo}"), m_fifo);

    UnprivilegedProcess process;
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments(arguments);
    process.setWorkingDirectory(m_dir.path());
    process.start();
    QVERIFY(process.waitForStarted());
    const qint64 pid = process.processId();

    QElapsedTimer waited;
    waited.start();
    while (process.state() == QProcess::Running && !(isWaiting(pid) && waited.elapsed() > 300)
           && waited.elapsed() < 10000)
        QTest::qWait(20);
    const qint64 owner = procOwner(pid);
    const QByteArray core = coreLimit(pid);
    const bool running = process.state() == QProcess::Running;
    process.kill();
    process.waitForFinished();
    QVERIFY2(running, process.readAllStandardError().constData());

    if (holdsPassword) {
        QCOMPARE(owner, qint64(0));
        QCOMPARE(core, QByteArray("0"));
    } else {
        QCOMPARE(owner, qint64(UnprivilegedProcess::childUid()));
    }
}

QTEST_GUILESS_MAIN(TestCliSecret)
#include "tst_clisecret.moc"
