/*
 * Text rules that camera records, file names and group lookup share; each returns a new string.
 */
#include "catalogue/Camera.h"

#include "catalogue/CameraRecord.h"

QString RecordText(const QString& text)
{
    ShortText stored;
    stored.setText(text);
    return stored.text();
}

QString TrimRight(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].unicode() < 33)
        --end;
    return text.left(end);
}

QString LowerAZ(const QString& text)
{
    QString result = text;
    for (QChar& c : result) {
        // 'A' (65) becomes 'a' (97); 'Ä' stays as it is.
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return result;
}
