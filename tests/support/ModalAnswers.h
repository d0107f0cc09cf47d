#pragma once

#include <functional>
#include <source_location>

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

class QWidget;

// A message box as it was shown.
struct SeenMessage
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the modal windows the code under test opens while it lives: the
// queued answers one each, in order, each run inside the window's own event
// loop; an answer that fails a check has its window closed. A queued answer whose window does not
// show within the bound fails the test and is dropped, so a test never hangs on a window that came
// late or not at all. A window no answer is queued for is closed: message boxes with Yes, else OK
// (they are recorded like every box), other windows are rejected and fail the test. Answers still
// queued when it goes fail the test too.
class ModalAnswers : public QObject
{
public:
    using Answer = std::function<void(QWidget*)>;
    static constexpr int kBoundMs = 5000;

    explicit ModalAnswers(QList<Answer> answers = {}, int boundMs = kBoundMs,
                          std::source_location where = std::source_location::current());
    ~ModalAnswers() override;

    // Queues an answer for the next modal window.
    void answer(Answer answer, std::source_location where = std::source_location::current());
    // Queues an answer for the next modal window, which must be a Window;
    // any other window fails the test and is closed.
    template <class Window>
    void answer(std::function<void(Window*)> answer,
                std::source_location where = std::source_location::current())
    {
        this->answer(
            [answer = std::move(answer), where](QWidget* modal) {
                if (auto* window = qobject_cast<Window*>(modal))
                    answer(window);
                else
                    WrongWindow(modal, Window::staticMetaObject.className(), where);
            },
            where);
    }

    bool allAnswered() const { return m_answers.isEmpty(); }

    // Every message box shown, in order, queued answers or not.
    QList<SeenMessage> messages;
    QStringList titles() const;
    QStringList texts() const;
    // "title: text" of each box.
    QStringList errors() const;
    // Object names of the windows that opened with no answer queued.
    QStringList unexpected;

private:
    struct Queued
    {
        Answer Run;
        std::source_location Where;
    };

    bool eventFilter(QObject* watched, QEvent* event) override;
    // inline: run the answer at once, else from a timer of its own.
    void Poll(bool inline_ = false);
    static void WrongWindow(QWidget* modal, const char* expected, std::source_location where);

    QList<Queued> m_answers;
    std::source_location m_created;
    int m_boundMs = kBoundMs;
    QElapsedTimer m_waiting; // since the first queued answer became the next one
    QTimer m_timer;
};
