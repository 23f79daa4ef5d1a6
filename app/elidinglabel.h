#ifndef EVIZAD_ELIDINGLABEL_H
#define EVIZAD_ELIDINGLABEL_H

#include <QLabel>
#include <QString>

// A label whose text never sets the window's width: a backup's name or a
// destination can be longer than the screen is wide. When the text does not
// fit, the path in it is shortened in the middle, the rest of the sentence
// stays whole, and the tool tip shows all of it. text() is always the whole
// text.
class ElidingLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidingLabel(QWidget *parent = nullptr);

    using QLabel::setText;
    // Sets the text and names the part of it that may be shortened. With the
    // plain setText, or a part the text does not hold, the whole text may be.
    void setText(const QString &text, const QString &path);

    // What is drawn at the current width.
    QString shownText() const;

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // The text the path belongs to; a later plain setText leaves it stale.
    QString m_pathText;
    QString m_path;
};

#endif
