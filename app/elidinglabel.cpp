/*
 * Draws a label's text shortened in the middle when it is wider than the label, while text() keeps
 * the whole of it. shownText() works out the cut afresh from the current width and font, and both
 * the painting and the tool tip compare its result with text() to learn whether anything was left
 * out.
 */
#include "app/elidinglabel.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace {

const QChar Ellipsis(0x2026);

} // namespace

ElidingLabel::ElidingLabel(QWidget *parent)
    : QLabel(parent)
{
    // Names come from the file system; one that looks like markup is still a name.
    setTextFormat(Qt::PlainText);
}

void ElidingLabel::setText(const QString &text, const QString &path)
{
    // Kept so that shownText() can tell, by comparing it with text(), whether m_path still belongs
    // to the text shown.
    m_pathText = text;
    m_path = path;
    QLabel::setText(text);
}

QString ElidingLabel::shownText() const
{
    const QString whole = text();
    const QFontMetrics metrics = fontMetrics();
    const int room = contentsRect().width() - 2 * margin();
    if (metrics.horizontalAdvance(whole) <= room)
        return whole;

    const int at = (whole == m_pathText && !m_path.isEmpty()) ? whole.lastIndexOf(m_path) : -1;
    // With a room of 200, 60 before the path and 20 after it, the path gets 120. Where not even an
    // ellipsis fits, the whole text is shortened instead.
    if (at >= 0) {
        const QString before = whole.left(at);
        const QString after = whole.mid(at + m_path.size());
        const int pathRoom = room - metrics.horizontalAdvance(before) - metrics.horizontalAdvance(after);
        if (pathRoom >= metrics.horizontalAdvance(Ellipsis))
            return before + metrics.elidedText(m_path, Qt::ElideMiddle, pathRoom) + after;
    }
    return metrics.elidedText(whole, Qt::ElideMiddle, room);
}

QSize ElidingLabel::minimumSizeHint() const
{
    QSize size = QLabel::minimumSizeHint();
    // One ellipsis and its surroundings are enough, so a layout may shrink the label below its
    // text's width.
    const int least = fontMetrics().horizontalAdvance(Ellipsis) + 2 * margin() + 2 * frameWidth();
    size.setWidth(qMin(size.width(), least));
    return size;
}

bool ElidingLabel::event(QEvent *event)
{
    // A tool tip set on the label explicitly is left to QLabel.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const auto *help = static_cast<QHelpEvent *>(event);
        if (shownText() != text())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void ElidingLabel::paintEvent(QPaintEvent *event)
{
    const QString shown = shownText();
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, room, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}
