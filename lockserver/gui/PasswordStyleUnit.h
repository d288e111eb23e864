#pragma once
// The look of a password box: every character shows as "*", whatever the platform's style
// would use (often a bullet).

#include <QProxyStyle>

class QLineEdit;

class TPasswordStyle : public QProxyStyle {
public:
    // Puts the style on the box (owned by the box) and hides its text.
    static void Apply(QLineEdit* edit);

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};
