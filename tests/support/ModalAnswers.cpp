#include "tests/support/ModalAnswers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QWidget>

namespace {

const char kClaimed[] = "orlumenModalAnswered";

QString Describe(const QWidget* modal)
{
    return QStringLiteral("%1 \"%2\"")
        .arg(QLatin1String(modal->metaObject()->className()), modal->windowTitle());
}

void Fail(const QString& message, const CallSite& where)
{
    QTest::qFail(qPrintable(message), where.File, where.Line);
}

void Close(QWidget* modal)
{
    if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
    else
        modal->close();
}

// An answer that failed a check returned early and may have left its
// window open: close it, or the test would hang in its event loop.
void Run(const ModalAnswers::Answer& answer, QWidget* modal)
{
    const QPointer<QWidget> window = modal;
    answer(modal);
    if (window && window->isVisible() && QTest::currentTestFailed())
        Close(window);
}

} // namespace

ModalAnswers::ModalAnswers(QList<Answer> answers, int boundMs, CallSite where)
    : m_created(where), m_boundMs(boundMs)
{
    for (Answer& answer : answers)
        m_answers.append({std::move(answer), where});
    m_waiting.start();
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
    m_timer.start();
    qApp->installEventFilter(this);
}

ModalAnswers::~ModalAnswers()
{
    if (!m_answers.isEmpty())
        Fail(QStringLiteral("%1 queued answer(s) unused: the modal window never opened")
                 .arg(m_answers.size()),
             m_answers.first().Where);
}

void ModalAnswers::answer(Answer answer, CallSite where)
{
    if (m_answers.isEmpty())
        m_waiting.start();
    m_answers.append({std::move(answer), where});
}

QStringList ModalAnswers::titles() const
{
    QStringList titles;
    for (const SeenMessage& seen : messages)
        titles.append(seen.title);
    return titles;
}

QStringList ModalAnswers::texts() const
{
    QStringList texts;
    for (const SeenMessage& seen : messages)
        texts.append(seen.text);
    return texts;
}

QStringList ModalAnswers::errors() const
{
    QStringList errors;
    for (const SeenMessage& seen : messages)
        errors.append(seen.title + QStringLiteral(": ") + seen.text);
    return errors;
}

bool ModalAnswers::eventFilter(QObject* watched, QEvent* event)
{
    // A modal window is answered as soon as its event loop runs, before the
    // window is activated and its focus moves, as a quick user would.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        const auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow() && widget->isModal())
            QTimer::singleShot(0, this, [this] { Poll(true); });
    }
    return false;
}

void ModalAnswers::Poll(bool inline_)
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || modal->property(kClaimed).toBool()) {
        if (!m_answers.isEmpty() && m_waiting.elapsed() > m_boundMs) {
            Fail(QStringLiteral("No modal window opened within %1 ms for the queued answer")
                     .arg(m_boundMs),
                 m_answers.first().Where);
            // The rest were meant for windows after it: drop them as well,
            // whatever opens later is closed unanswered.
            m_answers.clear();
        }
        return;
    }
    modal->setProperty(kClaimed, true);
    if (auto* box = qobject_cast<QMessageBox*>(modal))
        messages.append({box->windowTitle(), box->text(), box->icon()});

    if (!m_answers.isEmpty()) {
        const Answer run = m_answers.takeFirst().Run;
        m_waiting.start();
        // The polling timer does not tick while its own slot runs: from
        // there the answer runs from a timer of its own, so a window the
        // answer opens in turn is seen too.
        if (inline_)
            Run(run, modal);
        else
            QTimer::singleShot(0, modal, [run, modal] { Run(run, modal); });
        return;
    }

    unexpected.append(modal->objectName());
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        if (QAbstractButton* yes = box->button(QMessageBox::Yes))
            yes->click();
        else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(QMessageBox::Ok);
        return;
    }
    const QString what = Describe(modal);
    Close(modal);
    Fail(QStringLiteral("%1 opened with no answer queued; closed it").arg(what), m_created);
}

void ModalAnswers::WrongWindow(QWidget* modal, const char* expected, CallSite where)
{
    const QString what = Describe(modal);
    Close(modal);
    Fail(QStringLiteral("Expected a %1, but %2 opened; closed it")
             .arg(QLatin1String(expected), what),
         where);
}
