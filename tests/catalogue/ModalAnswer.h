#pragma once

#include <functional>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

// Answers the next modal window once it is up: the test schedules its answer
// before the code under test opens the window, as a user would act on it.
inline void AnswerNextModal(std::function<void(QWidget*)> answer, int triesLeft = 200)
{
    QTimer::singleShot(0, [answer = std::move(answer), triesLeft] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible())
            answer(modal);
        else if (triesLeft > 0)
            AnswerNextModal(answer, triesLeft - 1);
    });
}

struct SeenMessage
{
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Records the next message box and closes it with its default button.
inline void RecordNextMessage(SeenMessage& seen)
{
    AnswerNextModal([&seen](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.shown = true;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            box->accept();
        }
    });
}
