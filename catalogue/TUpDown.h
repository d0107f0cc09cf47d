#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLineEdit;

// Up and down arrows bound to an edit that shows their value. The arrows move
// between the multiples of the step inside the range and never wrap; a value
// set from outside that lies off those positions is shown as it is until an
// arrow is used.
class TUpDown : public QWidget
{
    Q_OBJECT

public:
    explicit TUpDown(QWidget* parent = nullptr);

    void setRange(int minimum, int maximum);
    void setSingleStep(int step);
    int value() const { return m_value; }
    void setValue(int value);
    // The edit that shows the value; the Up and Down keys work in it too.
    void setBuddy(QLineEdit* edit);

    void stepUp();
    void stepDown();

    QSize sizeHint() const override;

Q_SIGNALS:
    void valueChanged(int value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void repeatStep();

    int m_minimum = 0;
    int m_maximum = 100;
    int m_step = 1;
    int m_value = 0;
    int m_pressed = 0; // +1 up arrow held, -1 down arrow held
    QPointer<QLineEdit> m_buddy;
    QTimer m_repeat;
};
