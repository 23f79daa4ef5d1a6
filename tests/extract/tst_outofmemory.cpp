// Memory that runs out inside an extraction (std::bad_alloc from a target,
// an output, on the reading thread or a worker) fails the pass as out of
// memory, in its turn in archive order: every entry before the one that
// met it is done, none after it is, and no exception leaves the pass. A
// limit on the address space rarely reaches the workers (the threads are
// fitted to it), so the failure is injected here.

#include "extract/extraction.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <new>
#include <set>

namespace {

enum class Where { Prepare, Write, Close };

struct Injection
{
    Where where = Where::Write;
    QByteArray entry; // the name of the entry that meets it
};

class ThrowingOutput final : public EntryOutput
{
public:
    ThrowingOutput(const Injection &injection, const QByteArray &name) : m_throws(injection.entry == name)
    {
        m_where = injection.where;
    }
    bool write(const char *, qint64) override
    {
        if (m_throws && m_where == Where::Write)
            throw std::bad_alloc();
        return true;
    }
    bool close() override
    {
        if (m_throws && m_where == Where::Close)
            throw std::bad_alloc();
        return true;
    }
    void abandon() override {}

private:
    const bool m_throws;
    Where m_where = Where::Write;
};

class ThrowingTarget final : public OutputTarget
{
public:
    explicit ThrowingTarget(const Injection &injection) : m_injection(injection) {}

    bool prepare(EntryPlan &plan, ExtractFailure &) override
    {
        if (m_injection.where == Where::Prepare && plan.header.name == m_injection.entry)
            throw std::bad_alloc();
        plan.output = std::make_unique<ThrowingOutput>(m_injection, plan.header.name);
        return true;
    }
    std::unique_ptr<EntryOutput> open(EntryPlan &plan, int *) override { return std::move(plan.output); }
    void entryDone(const EntryPlan &plan) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_done.insert(plan.header.name);
    }
    bool writesInParallel() const override { return true; }

    std::set<QByteArray> done() const { return m_done; }

private:
    const Injection m_injection;
    std::mutex m_mutex;
    std::set<QByteArray> m_done;
};

constexpr int Entries = 200;
constexpr int Failing = 131;

QByteArray entryName(int i)
{
    return "f" + QByteArray::number(i) + ".txt";
}

// Small entries, with a few of several chunks among them.
QByteArray archive(const WriterOptions &options)
{
    QList<TestEntry> entries;
    for (int i = 0; i < Entries; ++i) {
        const int size = i % 40 == 7 ? 1500000 : 100 + i * 13;
        QByteArray content(size, Qt::Uninitialized);
        for (int at = 0; at < size; ++at)
            content[at] = char('a' + (at * 7 + i) % 23);
        entries.append({QStringLiteral("d%1").arg(i % 9), QString::fromLatin1(entryName(i)), content});
    }
    return buildArchive(entries, options);
}

} // namespace

Q_DECLARE_METATYPE(Where)

class TestOutOfMemory : public QObject
{
    Q_OBJECT

private slots:
    void failsInItsTurn_data();
    void failsInItsTurn();
};

void TestOutOfMemory::failsInItsTurn_data()
{
    QTest::addColumn<Where>("where");
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("salvage");
    const struct
    {
        const char *name;
        Where where;
    } places[] = {{"prepare", Where::Prepare}, {"write", Where::Write}, {"close", Where::Close}};
    for (const auto &place : places) {
        for (const int threads : {1, 2, 8}) {
            for (const bool salvage : {false, true})
                QTest::addRow("%s, -j %d%s", place.name, threads, salvage ? ", salvage" : "")
                    << place.where << threads << salvage;
        }
    }
}

void TestOutOfMemory::failsInItsTurn()
{
    QFETCH(Where, where);
    QFETCH(int, threads);
    QFETCH(bool, salvage);
    WriterOptions options;
    options.compression = 1;
    options.chunkSize = 300000;
    QBuffer device;
    device.setData(archive(options));
    QVERIFY(device.open(QIODevice::ReadOnly));
    ArchiveSettings settings;
    settings.compression = CompressionType(options.compression);
    settings.state = ArchiveSettings::State::Read;
    ThrowingTarget target(Injection{where, entryName(Failing)});
    Extraction::Options run;
    run.threads = threads;
    run.salvage = salvage;

    SalvageReport report;
    const ExtractFailure failure = salvage ? Extraction(device, settings, QByteArray(), run).run(target, report)
                                           : Extraction(device, settings, QByteArray(), run).run(target);
    QCOMPARE(int(failure.kind), int(ExtractFailure::Kind::OutOfMemory));
    QCOMPARE(failure.errorNumber, ENOMEM);
    QCOMPARE(failure.message, systemReason(ENOMEM));
    std::set<QByteArray> before{"package.json"};
    for (int i = 0; i < Failing; ++i)
        before.insert(entryName(i));
    QCOMPARE(target.done(), before);
}

QTEST_GUILESS_MAIN(TestOutOfMemory)
#include "tst_outofmemory.moc"
