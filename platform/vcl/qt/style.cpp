// The stock controls' proportions on top of Qt's own style.
//
// The form layouts are sized for the stock Windows controls: a 13-pixel
// check box or radio circle at 96 dpi with its text close beside it. Qt's
// default style draws a larger indicator with a wider gap, which cuts the
// end off captions that fit the stock control ("57600bps").
#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>
#include <cmath>

#include "platform/vcl/backend.h"
#include "platform/vcl/qt/internal.h"

namespace {

constexpr double kBaseDpi = 96.0;
constexpr double kIndicatorAt96 = 13.0;  // check box and radio circle
constexpr double kLabelGapAt96 = 3.0;    // between the indicator and the text

class StockStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        const double scale = vcl::ScreenDpi() / kBaseDpi;
        switch (metric) {
            case PM_IndicatorWidth:
            case PM_IndicatorHeight:
            case PM_ExclusiveIndicatorWidth:
            case PM_ExclusiveIndicatorHeight:
                return static_cast<int>(std::lround(kIndicatorAt96 * scale));
            case PM_CheckBoxLabelSpacing:
            case PM_RadioButtonLabelSpacing:
                return static_cast<int>(std::lround(kLabelGapAt96 * scale));
            default:
                return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }
};

}  // namespace

namespace vcl {

void InstallStockStyle() {
    if (dynamic_cast<StockStyle*>(QApplication::style())) return;
    // The application takes ownership of the style.
    QApplication::setStyle(new StockStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
}

}  // namespace vcl
