/*
 * Produces seeded pseudo-random content that resembles the data of a web site: an SQL dump, source
 * text, image-like data and noise. An Rng drives the choices, and Vocabulary turns its draws into
 * words of uneven frequency. The text generators build lines in m_pending and copy them out from
 * m_taken, refilling only when the buffer is used up; the other two write their draws out
 * directly. State is kept between generate calls, so a stream goes on where the last call stopped,
 * and GeneratorDevice offers such a stream as QIODevice reads up to a set size. The order of draws
 * is part of the output: adding or removing one changes what follows.
 */
#include "contentgen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Advances the caller's x by an odd constant and returns a scrambled copy, so repeated calls on
// one variable give a sequence of different words.
quint64 splitMix(quint64 &x)
{
    quint64 z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined for a
// 64-bit value. The callers here use 7 and 45.
quint64 rotl(quint64 x, int k)
{
    return (x << k) | (x >> (64 - k));
}

// Order matters: these words take the first ranks in Vocabulary, and a lower rank is picked more
// often, so "the" is the most frequent word in generated prose.
const char *const CommonWords[] = {
    "the", "and", "of", "to", "a", "in", "is", "for", "that", "with", "on", "it", "as", "you",
    "this", "be", "are", "by", "from", "or", "at", "your", "we", "can", "an", "not", "all",
    "more", "our", "will", "new", "about", "site", "page", "post", "home", "free", "time",
    "WordPress", "theme", "plugin", "update", "content", "image", "shop", "product", "order",
};

const char *const Syllables[] = {
    "ka", "lo", "re", "mi", "tu", "sa", "ne", "po", "di", "va", "ro", "li", "me", "no", "ta",
    "pe", "qui", "stra", "bel", "mon", "ter", "gar", "vin", "cor", "lan", "dis", "pre", "con",
    "ex", "im", "ul", "or", "an", "en", "ar", "is", "um", "us", "ad", "ob",
};

const char *const MetaKeys[] = {
    "_edit_lock", "_edit_last", "_thumbnail_id", "_wp_page_template", "_wp_attached_file",
    "_wp_attachment_metadata", "_price", "_regular_price", "_sku", "_stock_status",
    "_yoast_wpseo_title", "_yoast_wpseo_metadesc", "_elementor_data", "total_sales",
};

const char *const UserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
};

const char *const Domains[] = {"example.com", "mail.test", "inbox.example.org", "post.example.net"};

// The length is deduced from the array, so a list can grow without a change here, though a longer
// list alters the content made from the same seed.
template <size_t N>
const char *pickFrom(const char *const (&list)[N], Rng &rng)
{
    return list[rng.below(quint32(N))];
}

void appendRaw(std::string &s, const char *text)
{
    s.append(text);
}

} // namespace

// The seed is a local copy that splitMix advances for each word. The four words come out different
// from one another, so the state cannot be all zero, a state the generator would never leave.
Rng::Rng(quint64 seed)
{
    for (quint64 &word : m_state)
        word = splitMix(seed);
}

quint64 Rng::next()
{
    // The result comes from the state before it is advanced. The updates below feed on each other,
    // so their order is part of the algorithm.
    const quint64 result = rotl(m_state[1] * 5, 7) * 9;
    const quint64 t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

// Builds the ranked word list, then a table in which each word fills a number of slots
// proportional to its weight. pick then needs just one draw and a mask, which is why TableSize
// must be a power of two.
Vocabulary::Vocabulary(quint64 seed)
{
    Rng rng(seed);
    for (const char *word : CommonWords)
        m_words.emplace_back(word);
    constexpr int Invented = 1500;
    for (int i = 0; i < Invented; ++i) {
        std::string word;
        // One to four syllables. Duplicates are not filtered out; a repeated word simply holds two
        // ranks.
        const int syllables = 1 + int(rng.below(4));
        for (int s = 0; s < syllables; ++s)
            word += Syllables[rng.below(quint32(std::size(Syllables)))];
        m_words.push_back(word);
    }

    // Zipf weights 1/(rank + 2)^1.25, laid out in a lookup table.
    std::vector<double> cumulative(m_words.size());
    double sum = 0;
    for (size_t r = 0; r < m_words.size(); ++r) {
        sum += std::pow(double(r + 2), -1.25);
        cumulative[r] = sum;
    }
    m_table.resize(TableSize);
    size_t rank = 0;
    // Each slot takes the first rank whose running sum reaches the slot's midpoint. Targets only
    // grow, so rank never has to move back and one pass is enough. Rank 0 weighs about 0.42 and
    // rank 1 about 0.25, so the first word gets roughly five slots for every three of the second.
    for (int i = 0; i < TableSize; ++i) {
        const double target = (double(i) + 0.5) / TableSize * sum;
        // The bound keeps rank on the last word should rounding put a target above the final sum.
        while (rank + 1 < m_words.size() && cumulative[rank] < target)
            ++rank;
        // With 47 common and 1500 invented words a rank fits in 16 bits; a list of more than 65536
        // words would not.
        m_table[size_t(i)] = quint16(rank);
    }
}

QByteArray ContentGenerator::take(qint64 size)
{
    // The buffer starts uninitialized, so generate must fill all of it. The size has to fit in an
    // int.
    QByteArray bytes(int(size), Qt::Uninitialized);
    generate(bytes.data(), size);
    return bytes;
}

// --- SQL dump ---------------------------------------------------------------

SqlDumpGenerator::SqlDumpGenerator(quint64 seed) : m_rng(seed), m_words(seed ^ 0x5157)
{
    m_pending = "-- MySQL dump of a WordPress site\n"
                "SET NAMES utf8mb4;\n"
                "SET FOREIGN_KEY_CHECKS = 0;\n";
}

void SqlDumpGenerator::appendNumber(quint64 value)
{
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are pushed back in reverse: 407 is stored as 7, 0, 4.
    // Testing at the end makes 0 print as one digit, and the 20 digits of the largest value fit
    // the buffer.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        m_pending.push_back(digits[--n]);
}

void SqlDumpGenerator::appendDate()
{
    // Rows are dumped roughly in the order they were made: dates creep on.
    m_clock += m_rng.below(900);
    const quint64 days = m_clock / 86400;
    const quint64 second = m_clock % 86400;
    char text[24];
    // Months have 28 days and years 336, so each day and month number is valid without calendar
    // arithmetic. A clock of 90061 gives day 1 and second 3661, printed as 2016-01-02 01:01:01.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(2016 + days / 336),
                  unsigned(1 + days / 28 % 12), unsigned(1 + days % 28), unsigned(second / 3600),
                  unsigned(second / 60 % 60), unsigned(second % 60));
    m_pending.append(text);
}

void SqlDumpGenerator::appendHex(int digits)
{
    static constexpr char Hex[] = "0123456789abcdef";
    quint64 bits = m_rng.next();
    for (int i = 0; i < digits; ++i) {
        // A draw holds 16 hex digits. Redrawing at digits 15, 31, 47 and so on replaces the word
        // before it runs out; otherwise the digits after that would all be 0.
        if (i % 16 == 15)
            bits = m_rng.next();
        m_pending.push_back(Hex[bits & 15]);
        bits >>= 4;
    }
}

// Vocabulary words are made of letters only, so they can go inside quoted SQL strings without
// escaping. A word with a quote or backslash would break that.
void SqlDumpGenerator::appendWords(int count)
{
    for (int i = 0; i < count; ++i) {
        if (i)
            m_pending.append(m_rng.chance(8) ? ". " : " ");
        m_pending.append(m_words.pick(m_rng));
    }
}

void SqlDumpGenerator::appendLine()
{
    // One draw chooses the table: 6% posts, 60% postmeta, 20% comments, 10% options and 4%
    // usermeta. These are shares of rows, not of bytes, as a post row is much longer than the
    // others.
    const quint32 kind = m_rng.below(100);
    if (kind < 6) {
        // Kept in a local because the row uses the same id again in its ?p= address, after the
        // counter has moved on.
        const quint64 id = m_postId++;
        m_pending.append("INSERT INTO `wp_posts` VALUES (");
        appendNumber(id);
        m_pending.append(",");
        appendNumber(1 + m_rng.below(12));
        m_pending.append(",'");
        appendDate();
        m_pending.append("','");
        appendDate();
        // The doubled backslash writes the two characters \n, as a dump escapes a newline, so the
        // row stays on one physical line.
        m_pending.append("','<!-- wp:paragraph -->\\n<p>");
        const int paragraphs = 1 + int(m_rng.below(5));
        for (int p = 0; p < paragraphs; ++p) {
            if (p)
                m_pending.append("</p>\\n<!-- /wp:paragraph -->\\n\\n<!-- wp:paragraph -->\\n<p>");
            appendWords(15 + int(m_rng.below(60)));
            if (m_rng.chance(20)) {
                m_pending.append(" <a href=\"https://example.com/");
                m_pending.append(m_words.any(m_rng));
                m_pending.append("/\">");
                appendWords(2);
                m_pending.append("</a>");
            }
        }
        m_pending.append("</p>\\n<!-- /wp:paragraph -->','");
        appendWords(3 + int(m_rng.below(6)));
        m_pending.append("','','publish','open','open','','");
        m_pending.append(m_words.any(m_rng));
        m_pending.push_back('-');
        m_pending.append(m_words.any(m_rng));
        m_pending.append("','','','");
        appendDate();
        m_pending.append("','");
        appendDate();
        m_pending.append("','',0,'https://example.com/?p=");
        appendNumber(id);
        m_pending.append("',0,'post','',");
        appendNumber(m_rng.below(40));
        m_pending.append(");\n");
    } else if (kind < 66) {
        m_pending.append("INSERT INTO `wp_postmeta` VALUES (");
        appendNumber(m_metaId++);
        m_pending.append(",");
        appendNumber(m_postId + m_rng.below(8));
        m_pending.append(",'");
        appendRaw(m_pending, pickFrom(MetaKeys, m_rng));
        m_pending.append("','");
        switch (m_rng.below(4)) {
        case 0:
            appendNumber(1500000000 + m_rng.below(200000000));
            m_pending.append(":1");
            break;
        case 1:
            appendNumber(m_rng.below(100000));
            break;
        case 2:
            // A PHP serialized array, where the number after s: is the string's length: 5 for
            // width, 6 for height. Renaming a key means changing its number too.
            m_pending.append("a:2:{s:5:\"width\";i:");
            appendNumber(100 + m_rng.below(3000));
            m_pending.append(";s:6:\"height\";i:");
            appendNumber(100 + m_rng.below(2000));
            m_pending.append(";}");
            break;
        default:
            appendWords(2 + int(m_rng.below(10)));
            break;
        }
        m_pending.append("');\n");
    } else if (kind < 86) {
        m_pending.append("INSERT INTO `wp_comments` VALUES (");
        appendNumber(m_commentId++);
        m_pending.append(",");
        // Picks one of the last few post ids: with m_postId at 5 the result is 2 to 5. The guard
        // matters because the type is unsigned, so 1 - 3 would wrap to a huge number.
        appendNumber(m_postId > 4 ? m_postId - m_rng.below(4) : m_postId);
        m_pending.append(",'");
        // References into the word list, which does not change after construction. Holding both
        // lets the display name and the mail address use the same two words.
        const std::string &first = m_words.any(m_rng);
        const std::string &last = m_words.any(m_rng);
        m_pending.append(first);
        m_pending.push_back(' ');
        m_pending.append(last);
        m_pending.append("','");
        m_pending.append(first);
        m_pending.push_back('.');
        m_pending.append(last);
        appendNumber(m_rng.below(100));
        m_pending.push_back('@');
        appendRaw(m_pending, pickFrom(Domains, m_rng));
        m_pending.append("','','");
        appendNumber(m_rng.below(256));
        m_pending.push_back('.');
        appendNumber(m_rng.below(256));
        m_pending.push_back('.');
        appendNumber(m_rng.below(256));
        m_pending.push_back('.');
        appendNumber(m_rng.below(256));
        m_pending.append("','");
        appendDate();
        m_pending.append("','");
        appendDate();
        m_pending.append("','");
        appendWords(6 + int(m_rng.below(30)));
        m_pending.append("',0,'1','");
        appendRaw(m_pending, pickFrom(UserAgents, m_rng));
        m_pending.append("','comment',0,0);\n");
    } else if (kind < 96) {
        m_pending.append("INSERT INTO `wp_options` VALUES (");
        appendNumber(m_optionId++);
        m_pending.append(",'_transient_");
        appendHex(32);
        m_pending.append("','a:3:{s:4:\"time\";i:");
        appendNumber(1500000000 + m_rng.below(200000000));
        m_pending.append(";s:4:\"data\";s:0:\"");
        appendWords(4 + int(m_rng.below(20)));
        m_pending.append("\";}','no');\n");
    } else {
        m_pending.append("INSERT INTO `wp_usermeta` VALUES (");
        // Shares its counter with the wp_postmeta rows, so ids in either table have gaps where the
        // other used one.
        appendNumber(m_metaId++);
        m_pending.append(",");
        appendNumber(1 + m_rng.below(500));
        m_pending.append(",'session_tokens','a:1:{s:64:\"");
        // The digit count must match the s:64 written just before.
        appendHex(64);
        m_pending.append("\";a:4:{s:10:\"expiration\";i:");
        appendNumber(1600000000 + m_rng.below(200000000));
        m_pending.append(";s:2:\"ip\";s:11:\"192.0.2.");
        appendNumber(m_rng.below(256));
        m_pending.append("\";s:2:\"ua\";s:80:\"");
        appendRaw(m_pending, pickFrom(UserAgents, m_rng));
        m_pending.append("\";}}');\n");
    }
}

// A line may be cut at any byte: m_taken remembers the place and the next call resumes there.
// Since a refill happens only when the buffer is empty, the text does not depend on how the caller
// divides its requests.
void SqlDumpGenerator::generate(char *out, qint64 size)
{
    while (size > 0) {
        if (m_taken == m_pending.size()) {
            m_pending.clear();
            m_taken = 0;
            // Refills in batches of at least 64 KiB; the last line may overshoot. The buffer is
            // never empty afterwards, so the copy below always advances.
            while (m_pending.size() < 64 * 1024)
                appendLine();
        }
        const size_t n = std::min(size_t(size), m_pending.size() - m_taken);
        std::memcpy(out, m_pending.data() + m_taken, n);
        m_taken += n;
        out += n;
        size -= qint64(n);
    }
}

// --- Source text ------------------------------------------------------------

SourceTextGenerator::SourceTextGenerator(quint64 seed, Kind kind)
    : m_rng(seed), m_words(0x7e47 + quint64(kind)), m_kind(kind)
{
    switch (kind) {
    case Kind::Php:
        m_pending = "<?php\n/**\n * Plugin component.\n *\n * @package Example\n */\n\n"
                    "if ( ! defined( 'ABSPATH' ) ) {\n\texit;\n}\n\n";
        break;
    case Kind::Css:
        m_pending = "/*\nTheme Name: Example\nVersion: 1.4.2\n*/\n\n";
        break;
    case Kind::Js:
        m_pending = "( function( $ ) {\n\t'use strict';\n\n";
        break;
    case Kind::Text:
        m_pending = "=== Example ===\nContributors: example\nTags: site, blocks\n"
                    "Requires at least: 5.8\nStable tag: 2.1.0\n\n";
        break;
    }
}

// Seven in ten identifiers join two words, with a hyphen in CSS and an underscore elsewhere.
void SourceTextGenerator::appendIdentifier()
{
    m_pending.append(m_words.pick(m_rng));
    if (m_rng.chance(70)) {
        m_pending.push_back(m_kind == Kind::Css ? '-' : '_');
        m_pending.append(m_words.pick(m_rng));
    }
}

void SourceTextGenerator::appendLine()
{
    // Only the PHP branch changes m_depth, so the indent is empty for the other kinds.
    const std::string indent(size_t(m_depth), '\t');
    m_pending.append(indent);
    const quint32 kind = m_rng.below(100);
    switch (m_kind) {
    case Kind::Php:
        // The conditions keep m_depth between 0 and 3, and a draw that fails one falls through to
        // the next. At depth 3 a draw of 5 closes a block instead of opening one; at depth 0 a
        // draw of 15 becomes an assignment.
        if (kind < 10 && m_depth < 3) {
            m_pending.append("function ");
            appendIdentifier();
            m_pending.append("( $");
            appendIdentifier();
            m_pending.append(", $args = array() ) {\n");
            ++m_depth;
        } else if (kind < 22 && m_depth > 0) {
            // Drops the last tab of the indent just written, so the brace lines up with its
            // function line. The depth check guarantees that there is a tab to drop.
            m_pending.pop_back();
            m_pending.append("}\n\n");
            --m_depth;
        } else if (kind < 40) {
            m_pending.append("$");
            appendIdentifier();
            m_pending.append(" = get_option( '");
            appendIdentifier();
            m_pending.append("', ");
            m_pending.append(std::to_string(m_rng.below(1000)));
            m_pending.append(" );\n");
        } else if (kind < 55) {
            m_pending.append("// ");
            for (int i = 0, n = 3 + int(m_rng.below(10)); i < n; ++i) {
                m_pending.append(m_words.pick(m_rng));
                m_pending.push_back(' ');
            }
            m_pending.append("\n");
        } else if (kind < 70) {
            m_pending.append("if ( isset( $args['");
            appendIdentifier();
            m_pending.append("'] ) ) {\n");
            // The whole if block is written in one step, so its inner lines repeat the indent
            // themselves and m_depth stays as it was.
            m_pending.append(indent);
            m_pending.append("\treturn esc_html__( '");
            m_pending.append(m_words.pick(m_rng));
            m_pending.push_back(' ');
            m_pending.append(m_words.pick(m_rng));
            m_pending.append("', 'example' );\n");
            m_pending.append(indent);
            m_pending.append("}\n");
        } else {
            m_pending.append("$");
            appendIdentifier();
            m_pending.append("->");
            appendIdentifier();
            m_pending.append("( $");
            appendIdentifier();
            m_pending.append(", '");
            appendIdentifier();
            m_pending.append("' );\n");
        }
        break;
    case Kind::Css:
        m_pending.append(".");
        appendIdentifier();
        m_pending.append(" {\n\tmargin: ");
        m_pending.append(std::to_string(m_rng.below(40)));
        m_pending.append("px ");
        m_pending.append(std::to_string(m_rng.below(40)));
        m_pending.append("px;\n\tcolor: #");
        for (int i = 0; i < 6; ++i)
            m_pending.push_back("0123456789abcdef"[m_rng.below(16)]);
        m_pending.append(";\n}\n");
        break;
    case Kind::Js:
        m_pending.append("var ");
        appendIdentifier();
        m_pending.append(" = $( '.");
        appendIdentifier();
        m_pending.append("' ).on( 'click', function() { return ");
        m_pending.append(std::to_string(m_rng.below(100000)));
        m_pending.append("; } );\n");
        break;
    case Kind::Text:
        // The word count is drawn once, in the loop's first part; in the condition it would be
        // drawn again on every pass.
        for (int i = 0, n = 6 + int(m_rng.below(14)); i < n; ++i) {
            if (i)
                m_pending.push_back(' ');
            m_pending.append(m_words.pick(m_rng));
        }
        m_pending.append(".\n");
        break;
    }
}

void SourceTextGenerator::generate(char *out, qint64 size)
{
    while (size > 0) {
        if (m_taken == m_pending.size()) {
            m_pending.clear();
            m_taken = 0;
            // m_depth survives a refill, so PHP nesting carries on across batches. The text ends
            // wherever the requested size does, possibly inside an open block.
            while (m_pending.size() < 4096)
                appendLine();
        }
        const size_t n = std::min(size_t(size), m_pending.size() - m_taken);
        std::memcpy(out, m_pending.data() + m_taken, n);
        m_taken += n;
        out += n;
        size -= qint64(n);
    }
}

// --- Image-like and noise ---------------------------------------------------

ImageLikeGenerator::ImageLikeGenerator(quint64 seed, bool png)
    : m_rng(seed), m_history(HistorySize), m_png(png)
{
}

void ImageLikeGenerator::generate(char *out, qint64 size)
{
    static constexpr char JpegHead[] = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x01\x00H\x00H\x00\x00";
    static constexpr char PngHead[] = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR";
    const char *head = m_png ? PngHead : JpegHead;
    // The signatures contain zero bytes, so their length comes from the array size less the
    // terminator, not from strlen. That makes 16 bytes for PNG and 20 for JPEG.
    const qint64 headSize = m_png ? qint64(sizeof PngHead - 1) : qint64(sizeof JpegHead - 1);
    constexpr qint64 Piece = 32;

    while (size > 0) {
        char piece[Piece];
        // m_produced counts across calls, so a signature cut short by a small request is finished
        // by the next one and written only once.
        if (m_produced < headSize) {
            const qint64 n = std::min(size, headSize - m_produced);
            std::memcpy(out, head + m_produced, size_t(n));
            out += n;
            size -= n;
            m_produced += n;
            continue;
        }
        // One piece in eight repeats earlier bytes: images compress a little.
        if (m_historyFill == HistorySize && m_rng.below(8) == 0) {
            const size_t from = m_rng.below(quint32(HistorySize / Piece)) * Piece;
            std::memcpy(piece, m_history.data() + from, Piece);
        } else {
            for (qint64 i = 0; i < Piece; i += 8) {
                const quint64 bits = m_rng.next();
                std::memcpy(piece + i, &bits, 8);
            }
        }
        // The full piece is stored even when only part of it is sent. The position thus stays a
        // multiple of 32, and as that divides HistorySize, a write never runs past the end.
        std::memcpy(m_history.data() + m_historyPos, piece, Piece);
        m_historyPos = (m_historyPos + Piece) % HistorySize;
        m_historyFill = std::min(HistorySize, m_historyFill + size_t(Piece));
        // The unsent rest of a last piece is dropped: 100 bytes after the signature take three
        // whole pieces and 4 bytes of a fourth. The bytes therefore depend on the request sizes as
        // well as on the seed.
        const qint64 n = std::min(size, Piece);
        std::memcpy(out, piece, size_t(n));
        out += n;
        size -= n;
        m_produced += n;
    }
}

void NoiseGenerator::generate(char *out, qint64 size)
{
    while (size >= 8) {
        const quint64 bits = m_rng.next();
        std::memcpy(out, &bits, 8);
        out += 8;
        size -= 8;
    }
    // The tail takes a draw of its own and discards what is left of it: 13 bytes use two draws, 8
    // bytes from the first and 5 from the second.
    if (size > 0) {
        const quint64 bits = m_rng.next();
        std::memcpy(out, &bits, size_t(size));
    }
}

// --- Device -----------------------------------------------------------------

GeneratorDevice::GeneratorDevice(std::unique_ptr<ContentGenerator> generator, qint64 size)
    : m_generator(std::move(generator)), m_left(size)
{
}

qint64 GeneratorDevice::readData(char *data, qint64 maxSize)
{
    // Caps each read at what is left and reports the end as -1. With a size of 10 and reads of 4,
    // the results are 4, 4, 2 and then -1.
    const qint64 n = std::min(maxSize, m_left);
    if (n <= 0)
        return -1;
    m_generator->generate(data, n);
    m_left -= n;
    return n;
}
