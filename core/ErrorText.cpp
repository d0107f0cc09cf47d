/*
 * Closes a message for display: "failed" gains a full stop, "failed!" does not.
 */
#include "core/ErrorText.h"

QString ErrorReportText(const QString& message)
{
    QString text = message;
    if (!text.isEmpty() && text.back().unicode() > u'.')
        text += u'.';
    return text;
}
