// SPDX-License-Identifier: MIT
#include "app/support/ColorHex.h"

#include <QString>

namespace pallex {

QColor colorFromHex(QStringView text)
{
    QString digits;
    for (QChar c : text)
        if (c.isLetterOrNumber())
            digits.append(c);
    // The value is read from the leading hexadecimal digits, stopping at the first
    // letter beyond f; the length of the whole text still picks the form.
    quint64 value = 0;
    for (QChar c : digits) {
        const char16_t u = c.toLower().unicode();
        int digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'a' && u <= u'f')
            digit = 10 + (u - u'a');
        else
            break;
        value = (value << 4) | quint64(digit);
    }
    int a = 255, r = 0, g = 0, b = 0;
    switch (digits.size()) {
    case 3:
        r = int((value >> 8) & 0xF) * 17;
        g = int((value >> 4) & 0xF) * 17;
        b = int(value & 0xF) * 17;
        break;
    case 6:
        r = int((value >> 16) & 0xFF);
        g = int((value >> 8) & 0xFF);
        b = int(value & 0xFF);
        break;
    case 8:
        a = int((value >> 24) & 0xFF);
        r = int((value >> 16) & 0xFF);
        g = int((value >> 8) & 0xFF);
        b = int(value & 0xFF);
        break;
    default:
        break;
    }
    return QColor::fromRgb(r, g, b, a);
}

} // namespace pallex
