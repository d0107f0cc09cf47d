#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

class QWidget;

// Where a test asked for something, for the failure it may report. Clang 14
// has no std::source_location with this standard library; the builtins it
// rests on work in both compilers.
struct CallSite
{
    const char* File = nullptr;
    int Line = 0;
    static constexpr CallSite Here(const char* file = __builtin_FILE(), int line = __builtin_LINE())
    {
        return {file, line};
    }
};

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
                          CallSite where = CallSite::Here());
    ~ModalAnswers() override;

    // Queues an answer for the next modal window.
    void answer(Answer answer, CallSite where = CallSite::Here());
    // Queues an answer for the next modal window, which must be a Window;
    // any other window fails the test and is closed.
    template <class Window>
    void answer(std::function<void(Window*)> answer, CallSite where = CallSite::Here())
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
        CallSite Where;
    };

    bool eventFilter(QObject* watched, QEvent* event) override;
    // inline: run the answer at once, else from a timer of its own.
    void Poll(bool inline_ = false);
    static void WrongWindow(QWidget* modal, const char* expected, CallSite where);

    QList<Queued> m_answers;
    CallSite m_created;
    int m_boundMs = kBoundMs;
    QElapsedTimer m_waiting; // since the first queued answer became the next one
    QTimer m_timer;
};
