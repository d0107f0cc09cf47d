/*
 * Loads and saves a form's check boxes, spin boxes and position as text values in one settings
 * group. RestorePlacement sets m_restored once the position values have been read, and both public
 * save methods do nothing until then. SaveAfterClose sets m_saved only after Save returns, so a
 * throw leaves it false and SaveIfPending can try once more. Positions are written twice, under a
 * name with the screen size and under a plain name, and the reader prefers the first.
 */
#include "prefs/FormStorage.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QStringList>
#include <QWidget>

#include "core/Exception.h"

namespace {

// Placement values as the windowing system would report them for a window that
// is shown normally and has never been minimised or maximised.
constexpr int kPlacementFlags = 0;
constexpr int kShowNormal = 1;
constexpr int kShowMinimized = 2;
constexpr int kShowMaximized = 3;
constexpr char kNoMinMaxPos[] = "-1,-1,-1,-1";

// Strips spaces and control characters, everything below code 33, from both ends; text made only
// of these comes back empty.
QString TrimControls(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() < 33)
        ++begin;
    while (end > begin && text[end - 1].unicode() < 33)
        --end;
    return text.mid(begin, end - begin);
}

// The stored text of a position value: null when there is none, an error when
// the value is not text.
QString PositionText(const QSettings& store, const QString& name)
{
    const QVariant value = store.value(name);
    if (!value.isValid())
        return {};
    // In an INI file an unquoted value with commas reads back as a string list, so a hand-written
    // 10,20,30,40 without quotes ends in this error. QSettings adds the quotes itself when Save
    // hands it a string.
    if (value.typeId() != QMetaType::QString)
        throw Exception(QStringLiteral("Invalid data type for '%1'").arg(name));
    return value.toString();
}

// Empty parts are dropped, so "10, 20" and "10,20" both give two words.
QStringList Words(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[ ,]"));
    return text.split(separators, Qt::SkipEmptyParts);
}

struct ScreenFacts
{
    QSize size;
    int pixelsPerInch = 96;
};

ScreenFacts FactsOf(const QWidget* form)
{
    const QScreen* screen = form->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // With no screen at all the size is invalid and the resolution keeps its default of 96.
    if (!screen)
        return {};
    return {screen->size(), qRound(screen->logicalDotsPerInch())};
}

// A screen of 1920 by 1080 gives "(1920x1080)", so each screen size keeps its own stored position.
QString SizeSuffix(const QSize& size)
{
    return QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
}

QString FourIntegers(qint64 a, qint64 b, qint64 c, qint64 d)
{
    return QStringLiteral("%1,%2,%3,%4").arg(a).arg(b).arg(c).arg(d);
}

} // namespace

FormStorage::FormStorage(QWidget* form, QString section, QList<QCheckBox*> storedBoxes,
                         QList<QSpinBox*> storedNumbers)
    : m_form(form), m_section(std::move(section)), m_boxes(std::move(storedBoxes)),
      m_numbers(std::move(storedNumbers))
{
}

std::unique_ptr<QSettings> FormStorage::OpenStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Velmorak Software"),
                                       QStringLiteral("Orlumen"));
}

void FormStorage::RestoreProperties()
{
    const auto store = OpenStore();
    store->beginGroup(m_section);
    for (QCheckBox* box : std::as_const(m_boxes)) {
        const QString name = box->objectName() + QStringLiteral("_Checked");
        // The default is the box's present state, so a missing value sets the box to what it
        // already shows.
        const QVariant value =
            store->value(name, box->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
        if (value.typeId() != QMetaType::QString)
            continue;
        const QString text = TrimControls(value.toString());
        if (text.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
            box->setChecked(false);
        else if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
            box->setChecked(true);
    }
    for (QSpinBox* number : std::as_const(m_numbers)) {
        const QVariant value = store->value(number->objectName() + QStringLiteral("_Value"));
        // A missing value is an invalid QVariant, whose type is not QString either, so this test
        // skips it too.
        if (value.typeId() != QMetaType::QString)
            continue;
        bool ok = false;
        const int parsed = TrimControls(value.toString()).toInt(&ok);
        // setValue() would clamp a number outside the range to the nearest limit; this test leaves
        // the spin box alone instead.
        if (ok && parsed >= number->minimum() && parsed <= number->maximum())
            number->setValue(parsed);
    }
}

void FormStorage::RestorePlacement()
{
    // Cleared before the first read, so that a throw from any read below leaves the form marked as
    // not restored.
    m_restored = false;
    m_saved = false;
    const auto store = OpenStore();
    store->beginGroup(m_section);
    const ScreenFacts facts = FactsOf(m_form);
    const QString suffix = SizeSuffix(facts.size);

    // The flags, minimised and maximised positions mean nothing to this
    // windowing system; they are read so that a damaged value is reported.
    PositionText(*store, QStringLiteral("Flags"));

    QString minMax = PositionText(*store, QStringLiteral("MinMaxPos") + suffix);
    if (minMax.isEmpty())
        minMax = PositionText(*store, QStringLiteral("MinMaxPos"));

    // The position saved for this screen size wins; the plain name serves a size that has none
    // yet.
    QString normal = PositionText(*store, QStringLiteral("NormPos") + suffix);
    if (normal.isEmpty())
        normal = PositionText(*store, QStringLiteral("NormPos"));

    int pixelsPerInch = facts.pixelsPerInch;
    const QString storedResolution = PositionText(*store, QStringLiteral("PixelsPerInch"));
    bool resolutionOk = false;
    const int parsed = storedResolution.toInt(&resolutionOk);
    if (resolutionOk)
        pixelsPerInch = parsed;

    // Set before the early returns below: a form that stays where it is may still be saved later.
    m_restored = true;
    // A position stored at another resolution is not applied, for example 96 stored against 120
    // now. A missing or unreadable resolution counts as equal to the present one.
    if ((minMax.isEmpty() && normal.isEmpty()) || pixelsPerInch != facts.pixelsPerInch)
        return;

    const QRect present = m_form->frameGeometry();
    const QStringList words = Words(normal);
    // value() gives an empty string past the end of the list, so a missing or unreadable word
    // falls back to the present coordinate: a stored "50" changes the left edge and keeps the top.
    auto word = [&words](int index, int fallback) {
        bool ok = false;
        const int value = words.value(index).toInt(&ok);
        return ok ? value : fallback;
    };
    // Held in 64 bits so that adding the width or height to a stored number near the int limit
    // cannot overflow.
    const qint64 left = word(0, present.left());
    const qint64 top = word(1, present.top());
    // The dialog keeps its own size; only the stored left and top count.
    const qint64 right = left + present.width();
    if (right <= left)
        return;

    // A place on no screen at all (a monitor since removed, a hand-edited
    // value) would leave the dialog out of reach: it stays where it is.
    bool reachable = false;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        // The frame must overlap some screen by at least one pixel both ways: on a 1920-wide
        // screen starting at 0, a left of 1919 passes and 1920 does not.
        reachable = reachable || (left < qint64(area.left()) + area.width() &&
                                  right > area.left() && top < qint64(area.top()) + area.height() &&
                                  top + present.height() > area.top());
    }
    // move() places the frame's top-left corner, the same corner that Save takes from
    // frameGeometry().
    if (reachable)
        m_form->move(int(left), int(top));
}

void FormStorage::SaveAfterClose()
{
    if (!m_restored)
        return;
    m_saved = false;
    Save(false);
    m_saved = true;
}

void FormStorage::SaveIfPending()
{
    if (!m_restored || m_saved)
        return;
    // Set before saving, unlike in SaveAfterClose, so a second failure is not followed by a third
    // try.
    m_saved = true;
    Save(true);
}

void FormStorage::Save(bool visible)
{
    const auto store = OpenStore();
    const auto failed = [](const QString& name) {
        return Exception(QStringLiteral("Failed to set data for '%1'").arg(name));
    };
    // The file is rewritten as a whole, so a failure strikes at the first value.
    const QString first = QStringLiteral("Flags");
    if (!store->isWritable())
        throw failed(first);
    store->beginGroup(m_section);

    const ScreenFacts facts = FactsOf(m_form);
    const QString suffix = SizeSuffix(facts.size);
    const QRect frame = m_form->frameGeometry();
    // Right and bottom are one past the last pixel, unlike QRect::right() and bottom(): left 100
    // and width 300 store 400.
    const QString normal =
        FourIntegers(frame.left(), frame.top(), qint64(frame.left()) + frame.width(),
                     qint64(frame.top()) + frame.height());
    const int showCmd = m_form->isMinimized()   ? kShowMinimized
                        : m_form->isMaximized() ? kShowMaximized
                                                : kShowNormal;
    const auto text = [](bool checked) {
        return checked ? QStringLiteral("True") : QStringLiteral("False");
    };

    // Numbers are written as text too, because the readers above accept only string values.
    store->setValue(first, QString::number(kPlacementFlags));
    store->setValue(QStringLiteral("ShowCmd"), QString::number(showCmd));
    store->setValue(QStringLiteral("PixelsPerInch"), QString::number(facts.pixelsPerInch));
    store->setValue(QStringLiteral("MinMaxPos") + suffix, QString::fromLatin1(kNoMinMaxPos));
    store->setValue(QStringLiteral("MinMaxPos"), QString::fromLatin1(kNoMinMaxPos));
    store->setValue(QStringLiteral("NormPos") + suffix, normal);
    store->setValue(QStringLiteral("NormPos"), normal);
    store->setValue(QStringLiteral("Visible"), visible ? QStringLiteral("1") : QStringLiteral("0"));
    for (const QCheckBox* box : std::as_const(m_boxes))
        store->setValue(box->objectName() + QStringLiteral("_Checked"), text(box->isChecked()));
    for (const QSpinBox* number : std::as_const(m_numbers))
        store->setValue(number->objectName() + QStringLiteral("_Value"),
                        QString::number(number->value()));
    // setValue() alone does not report a failed write; sync() forces the write, so status() must
    // be checked after it.
    store->sync();
    if (store->status() != QSettings::NoError)
        throw failed(first);
}
