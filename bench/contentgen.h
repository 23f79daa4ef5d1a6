#ifndef EVIZAD_BENCH_CONTENTGEN_H
#define EVIZAD_BENCH_CONTENTGEN_H

#include <QByteArray>
#include <QIODevice>

#include <array>
#include <memory>
#include <string>
#include <vector>

// Small, fast, seedable generator (xoshiro256**): content must be the same
// in every archive mode and cheap enough to make gigabytes of it.
class Rng
{
public:
    explicit Rng(quint64 seed);
    quint64 next();
    // Uniform in [0, bound).
    quint32 below(quint32 bound) { return quint32((next() >> 32) * bound >> 32); }
    bool chance(int percent) { return below(100) < quint32(percent); }

private:
    std::array<quint64, 4> m_state;
};

// A word list with a skewed (Zipf-like) choice, so generated prose repeats
// the way real text does.
class Vocabulary
{
public:
    explicit Vocabulary(quint64 seed);
    const std::string &pick(Rng &rng) const { return m_words[m_table[rng.next() & (TableSize - 1)]]; }
    const std::string &any(Rng &rng) const { return m_words[rng.below(quint32(m_words.size()))]; }

private:
    static constexpr int TableSize = 1 << 16;
    std::vector<std::string> m_words;
    std::vector<quint16> m_table;
};

// Produces a stream of bytes of one kind, piece by piece.
class ContentGenerator
{
public:
    virtual ~ContentGenerator() = default;
    virtual void generate(char *out, qint64 size) = 0;

    QByteArray take(qint64 size);
};

// SQL dump text: INSERT lines for posts, meta, comments and options with
// varied numbers and strings; compresses about 4-6x with zlib.
class SqlDumpGenerator final : public ContentGenerator
{
public:
    explicit SqlDumpGenerator(quint64 seed);
    void generate(char *out, qint64 size) override;

private:
    void appendLine();
    void appendWords(int count);
    void appendNumber(quint64 value);
    void appendDate();
    void appendHex(int digits);

    Rng m_rng;
    Vocabulary m_words;
    std::string m_pending;
    size_t m_taken = 0;
    quint64 m_postId = 1;
    quint64 m_metaId = 1;
    quint64 m_commentId = 1;
    quint64 m_optionId = 1;
    quint64 m_clock = 0; // seconds since the first row
};

// Source files of a site: PHP, CSS, JavaScript and readme-like text.
class SourceTextGenerator final : public ContentGenerator
{
public:
    enum class Kind { Php, Css, Js, Text };
    SourceTextGenerator(quint64 seed, Kind kind);
    void generate(char *out, qint64 size) override;

private:
    void appendLine();
    void appendIdentifier();

    Rng m_rng;
    Vocabulary m_words;
    Kind m_kind;
    std::string m_pending;
    size_t m_taken = 0;
    int m_depth = 0;
};

// Image-like bytes: a format signature, then mostly random data with a
// share of short repeats, as in already compressed images.
class ImageLikeGenerator final : public ContentGenerator
{
public:
    ImageLikeGenerator(quint64 seed, bool png);
    void generate(char *out, qint64 size) override;

private:
    static constexpr size_t HistorySize = 4096;
    Rng m_rng;
    std::vector<char> m_history; // ring of the last HistorySize bytes
    size_t m_historyPos = 0;
    size_t m_historyFill = 0;
    qint64 m_produced = 0;
    bool m_png;
};

// Incompressible bytes, as in video and audio files.
class NoiseGenerator final : public ContentGenerator
{
public:
    explicit NoiseGenerator(quint64 seed) : m_rng(seed) {}
    void generate(char *out, qint64 size) override;

private:
    Rng m_rng;
};

// A read-only sequential device over a generator, for streaming large
// entries into the archive writer.
class GeneratorDevice final : public QIODevice
{
    Q_OBJECT

public:
    GeneratorDevice(std::unique_ptr<ContentGenerator> generator, qint64 size);
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_left + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::unique_ptr<ContentGenerator> m_generator;
    qint64 m_left;
};

#endif
