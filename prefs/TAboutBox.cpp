/*
 * Builds a fixed-size box and fills it once, during construction, from two sources: the machine's
 * memory figures and the version strings of an executable. The constructor lays out labels with
 * provisional or empty texts, then FormCreate replaces them, so the labels must exist before it
 * runs. Memory goes from sysinfo and /proc/meminfo through ReadMemoryStatus into FormatMemoryMB,
 * and the result is aligned by its right edge. Centring waits for the first show event, and
 * RunAboutBox owns the box for the length of its modal run.
 */
#include "prefs/TAboutBox.h"

#include <sys/sysinfo.h>

#include <limits>
#include <optional>

#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <qdrawutil.h>

#include "prefs/VersionInfo.h"

namespace {

// The two bevel looks of the box: a panel with a lowered outer and a raised
// inner edge, and a lowered line along the top edge.
class Bevel : public QFrame
{
public:
    enum class Shape
    {
        Panel,
        TopLine
    };
    Bevel(Shape shape, QWidget* parent) : QFrame(parent), m_shape(shape) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        if (m_shape == Shape::TopLine) {
            qDrawShadeLine(&painter, 0, 0, width() - 1, 0, palette(), true, 1, 0);
            return;
        }
        // The second panel is inset by one pixel on each side, so the raised edge lies inside the
        // lowered one instead of covering it.
        qDrawShadePanel(&painter, rect(), palette(), true, 1);
        qDrawShadePanel(&painter, rect().adjusted(1, 1, -1, -1), palette(), false, 1);
    }

private:
    Shape m_shape = Shape::Panel;
};

// The program's emblem: a small camera with a blue lens.
QPixmap Emblem()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 40, 48), 1.5));
    painter.setBrush(QColor(96, 96, 108));
    painter.drawRoundedRect(QRectF(2.5, 9.5, 27, 18), 3, 3);
    painter.drawRect(QRectF(9.5, 5.5, 10, 4));
    painter.setBrush(QColor(230, 230, 235));
    painter.drawEllipse(QPointF(16, 18.5), 7, 7);
    painter.setBrush(QColor(30, 90, 200));
    painter.drawEllipse(QPointF(16, 18.5), 4.5, 4.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 200, 40));
    painter.drawEllipse(QPointF(25, 13), 1.8, 1.8);
    return pixmap;
}

// The label is sized to the text given here. Whoever changes the text later must call adjustSize
// again, or the new text is cut at the old width.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QPoint place)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(place);
    label->adjustSize();
    return label;
}

// One "kB" line of /proc/meminfo, in bytes.
std::optional<quint64> MeminfoBytes(const QByteArray& meminfo, QByteArrayView key)
{
    for (const QByteArray& line : meminfo.split('\n')) {
        // The colon must follow the key directly, so a longer name that merely begins with the key
        // does not match. The length test comes first because it keeps the index within the line.
        if (!line.startsWith(key) || line.size() <= key.size() || line[key.size()] != ':')
            continue;
        // From "MemTotal:   16384 kB" this leaves the words "16384" and "kB", and the result is
        // 16384 * 1024 = 16777216 bytes.
        const QList<QByteArray> words = line.mid(key.size() + 1).simplified().split(' ');
        bool ok = false;
        const quint64 kilobytes = words.value(0).toULongLong(&ok);
        // The limit is tested before multiplying, since the product would wrap around. An
        // unreadable number ends the search, and the caller keeps the figure it already had.
        if (!ok || kilobytes > std::numeric_limits<quint64>::max() / 1024)
            return std::nullopt;
        return kilobytes * 1024;
    }
    return std::nullopt;
}

} // namespace

// For 1234565000 bytes the division gives 123456 with 5000 left over, which rounds up to 123457
// hundredths: "1,234.57 MB" in an English locale. Dividing before rounding avoids the overflow
// that adding half a unit to a very large count could cause.
QString FormatMemoryMB(quint64 bytes, const QLocale& locale)
{
    // Hundredths of a megabyte, rounded half up, in integers so that no count
    // loses digits on the way.
    const quint64 hundredths = bytes / 10000 + (bytes % 10000 >= 5000 ? 1 : 0);
    QLocale grouped = locale;
    // A locale may be set to leave out thousands separators, as the C locale is; clearing that
    // option on a copy brings them back without touching the caller's locale.
    grouped.setNumberOptions(grouped.numberOptions() & ~QLocale::OmitGroupSeparator);
    // The fraction is padded with the locale's own zero: 7 hundredths must read as 07, not as 7
    // tenths.
    const QString fraction =
        grouped.toString(hundredths % 100)
            .rightJustified(2 * grouped.zeroDigit().size(), grouped.zeroDigit().front());
    return grouped.toString(hundredths / 100) + grouped.decimalPoint() + fraction +
           QStringLiteral(" MB");
}

MemoryStatus ReadMemoryStatus()
{
    MemoryStatus status;
    struct sysinfo info = {};
    if (sysinfo(&info) == 0) {
        // The counts are in units of mem_unit bytes. They are widened before multiplying, because
        // a 32-bit long could overflow.
        status.total = quint64(info.totalram) * info.mem_unit;
        status.available = (quint64(info.freeram) + info.bufferram) * info.mem_unit;
    }
    // MemAvailable counts the page cache the kernel would give up, which is what
    // "free" means to a user; older kernels lack it.
    QFile file(QStringLiteral("/proc/meminfo"));
    // These figures replace the sysinfo ones separately: if only one line is found, the other
    // figure stays as sysinfo gave it. When both sources fail, the totals remain 0.
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray meminfo = file.read(64 * 1024);
        if (const auto total = MeminfoBytes(meminfo, "MemTotal"))
            status.total = *total;
        if (const auto available = MeminfoBytes(meminfo, "MemAvailable"))
            status.available = *available;
    }
    return status;
}

TAboutBox::TAboutBox(QWidget* owner, const QString& executablePath)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(298, 281);
    QFont designFont = font();
    designFont.setPointSize(8);
    setFont(designFont);

    Panel1 = new Bevel(Bevel::Shape::Panel, this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(8, 8, 281, 233);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setGeometry(8, 8, 65, 57);
    // The 32 x 32 emblem is stretched to the label's 65 x 57 area.
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setPixmap(Emblem());

    ProductName = MakeLabel(Panel1, "ProductName", QStringLiteral("Orlumen"), {88, 16});
    Version = MakeLabel(Panel1, "Version", QStringLiteral("Version 0.6"), {88, 40});
    Copyright = MakeLabel(Panel1, "Copyright", QString(), {8, 80});

    Comments = new QLabel(QStringLiteral("This software is alpha software.\n"
                                         "To report a bug, see \"Reporting bugs\" in the README."),
                          Panel1);
    Comments->setObjectName(QStringLiteral("Comments"));
    Comments->setGeometry(8, 108, 265, 45);
    Comments->setWordWrap(true);
    Comments->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Seperator = new Bevel(Bevel::Shape::TopLine, Panel1);
    Seperator->setObjectName(QStringLiteral("Seperator"));
    Seperator->setGeometry(12, 156, 257, 5);

    TotalMemLbl =
        MakeLabel(Panel1, "TotalMemLbl", QStringLiteral("Total Memory Available:"), {16, 188});
    // The number starts at the same point as its caption; FormCreate later moves it to the right
    // and keeps its height on the page.
    TotalMem = MakeLabel(Panel1, "TotalMem", QString(), {16, 188});
    TotalMem->setAlignment(Qt::AlignRight | Qt::AlignTop);
    AvailMemLbl = MakeLabel(Panel1, "AvailMemLbl", QStringLiteral("Free memory:"), {16, 204});
    AvailMem = MakeLabel(Panel1, "AvailMem", QString(), {16, 204});
    AvailMem->setAlignment(Qt::AlignRight | Qt::AlignTop);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(111, 248, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    // Comes last, since it writes into labels created above.
    FormCreate(executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : executablePath);
}

void TAboutBox::FormCreate(const QString& executablePath)
{
    const MemoryStatus memory = ReadMemoryStatus();
    const QLocale locale;
    SetRightAligned(TotalMem, FormatMemoryMB(memory.total, locale), 265);
    SetRightAligned(AvailMem, FormatMemoryMB(memory.available, locale), 264);

    // The section is read once and searched three times, so the three texts come from the same
    // reading of the file.
    const QByteArray section = ReadVersionSection(executablePath);
    ProductName->setText(NamedStringIn(section, QStringLiteral("ProductName")));
    ProductName->adjustSize();
    Copyright->setText(NamedStringIn(section, QStringLiteral("LegalCopyright")));
    Copyright->adjustSize();
    Version->setText(QStringLiteral("Version ") +
                     NamedStringIn(section, QStringLiteral("Version")));
    Version->adjustSize();
}

void TAboutBox::showEvent(QShowEvent* event)
{
    // Centred as a whole, frame included, which is known only now.
    if (!m_centred) {
        // Set on the first showing only, so a box that is hidden and shown again stays where the
        // user moved it.
        m_centred = true;
        if (const QScreen* shownOn = screen()) {
            const QRect frame = frameGeometry();
            // Moves by the distance between the two centres. With the screen's centre at (959,
            // 539) and the frame's at (249, 254), the box shifts by (710, 285).
            move(pos() + shownOn->geometry().center() - frame.center());
        }
    }
    QDialog::showEvent(event);
}

void TAboutBox::SetRightAligned(QLabel* label, const QString& text, int rightEdge)
{
    label->setText(text);
    // The width must be brought up to date before the move that uses it: a text 60 pixels wide
    // with its right edge at 265 starts at 205.
    label->adjustSize();
    label->move(rightEdge - label->width(), label->y());
}

void RunAboutBox(QWidget* owner)
{
    // The owner may delete the box while its modal loop runs. The pointer then turns null and the
    // guard deletes nothing, instead of freeing the box twice.
    QPointer<TAboutBox> box = new TAboutBox(owner);
    const auto freeBox = qScopeGuard([&box] { delete box.data(); });
    box->exec();
}
