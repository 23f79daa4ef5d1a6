// The escaping that stands between names from an archive and the terminal.

#include "base/terminaltext.h"

#include <QtTest>

// Feeds raw byte strings to TerminalText::escape and compares the result with the exact text a
// terminal may be shown. The data function fills a table of raw and shown columns, and Qt Test
// runs the escaping test once per row, which also checks that no control byte is left. Paths given
// as QString have a test of their own.
class TestTerminalText : public QObject
{
    Q_OBJECT

private slots:
    void escapes_data();
    void escapes();
    void escapesArgumentPaths();
};

void TestTerminalText::escapes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain") << QByteArray("wp-content/uploads/a b.jpg") << QByteArray("wp-content/uploads/a b.jpg");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("UTF-8 kept") << QByteArray("th\xc3\xa8me/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80.css")
                                << QByteArray("th\xc3\xa8me/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80.css");
    // A fake line in a listing that scripts would read as an entry.
    QTest::newRow("newline and tab") << QByteArray("a.txt\n123\tfake.php") << QByteArray("a.txt\\n123\\tfake.php");
    QTest::newRow("carriage return")
        << QByteArray("x\rExtracted backup in /srv/site") << QByteArray("x\\rExtracted backup in /srv/site");
    QTest::newRow("cursor up, erase line") << QByteArray("\x1b[1A\x1b[2Kok") << QByteArray("\\033[1A\\033[2Kok");
    QTest::newRow("clear screen") << QByteArray("\x1b[2J") << QByteArray("\\033[2J");
    // The length is given because a QByteArray built from a bare literal would end at the NUL.
    QTest::newRow("NUL, bell, DEL") << QByteArray("a\0b\a\x7f", 5) << QByteArray("a\\000b\\007\\177");
    // Doubling keeps a name that really contains the four characters \033 apart from an escaped
    // ESC byte.
    QTest::newRow("backslash doubled") << QByteArray("C:\\x\\033") << QByteArray("C:\\\\x\\\\033");
    QTest::newRow("invalid byte") << QByteArray("caf\xe9") << QByteArray("caf\\351");
    QTest::newRow("0xff") << QByteArray("\xff") << QByteArray("\\377");
    QTest::newRow("lone continuation") << QByteArray("\x80z") << QByteArray("\\200z");
    QTest::newRow("truncated sequence") << QByteArray("\xe6\x97") << QByteArray("\\346\\227");
    // The two orphaned bytes are escaped one by one, and the z that interrupts them must survive
    // as itself.
    QTest::newRow("cut short by ASCII") << QByteArray("\xe6\x97z") << QByteArray("\\346\\227z");
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\300\\257");
    QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << QByteArray("\\340\\200\\257");
    // These bytes would decode to U+D800, which UTF-8 does not allow.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\355\\240\\200");
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\364\\220\\200\\200");
    // U+009B is a one-character CSI on terminals that honour C1 controls.
    QTest::newRow("C1 CSI") << QByteArray("\xc2\x9b" "2J") << QByteArray("\\302\\2332J");
    // U+00A0 is the first code point after the C1 range, so it marks where escaping must stop.
    QTest::newRow("no-break space kept") << QByteArray("a\xc2\xa0" "b") << QByteArray("a\xc2\xa0" "b");
}

void TestTerminalText::escapes()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, shown);
    const QByteArray escaped = TerminalText::escape(raw);
    QCOMPARE(escaped, shown);
    // Nothing a terminal acts on is left.
    for (const char c : escaped)
        QVERIFY(uchar(c) >= 0x20 && uchar(c) != 0x7f);
    // The loop lets this pair through, as both bytes are above 0x20.
    QVERIFY(!escaped.contains("\xc2\x9b"));
}

void TestTerminalText::escapesArgumentPaths()
{
    QCOMPARE(TerminalText::escapePath(QStringLiteral("/srv/r\u00e9stor\u00e9\n\u001b[2J")),
             QStringLiteral("/srv/r\u00e9stor\u00e9\\n\\033[2J"));
}

QTEST_APPLESS_MAIN(TestTerminalText)
#include "tst_terminaltext.moc"
