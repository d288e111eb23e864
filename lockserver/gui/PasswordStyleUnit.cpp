/*
 * Gives one line edit a style of its own that changes only the mask character and passes every
 * other hint on.
 */
#include "gui/PasswordStyleUnit.h"

#include <QLineEdit>

void TPasswordStyle::Apply(QLineEdit* edit)
{
    auto* style = new TPasswordStyle;
    // setStyle takes no ownership, so the parent is what frees the style.
    style->setParent(edit);
    edit->setStyle(style);
    edit->setEchoMode(QLineEdit::Password);
}

int TPasswordStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                              QStyleHintReturn* returnData) const
{
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
