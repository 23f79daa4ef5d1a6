#ifndef EVIZAD_TESTS_DIALOGDRIVER_H
#define EVIZAD_TESTS_DIALOGDRIVER_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

// What a warning box showed.
struct WarningSeen
{
    QString title;
    QString text;
    int buttonCount = 0;
    bool okOnly = false;
};

// Answers the modal dialogs that the code under test opens, one scripted
// step per dialog, in order. A dialog with no step left is closed and
// recorded as unexpected, so a wrong path fails the test instead of hanging.
class DialogDriver : public QObject
{
    Q_OBJECT

public:
    using Step = std::function<void(QWidget *modal)>;

    DialogDriver();

    void add(const QString &what, Step step);

    // File dialogs: choose the path, or cancel.
    void chooseFile(const QString &path);
    void chooseFolder(const QString &path);
    void cancelFileDialog();
    // The password prompt: type `text`, then OK (accept) or Cancel.
    void answerPassword(const QString &text, bool accept = true, QString *titleSeen = nullptr);
    // A warning box: record it and press OK.
    void acknowledgeWarning(WarningSeen *seen);

    // Every scripted step ran and no other dialog showed up.
    bool finished() const { return m_steps.isEmpty() && m_problems.isEmpty(); }
    QString report() const;

private:
    void poll();

    struct Pending
    {
        QString what;
        Step step;
    };
    QList<Pending> m_steps;
    QList<QPointer<QWidget>> m_handled;
    QPointer<QWidget> m_stuck;
    int m_stuckTicks = 0;
    QStringList m_problems;
    QTimer m_timer;
};

#endif
