#pragma once

#include <QWidget>

class QVariantAnimation;

namespace corvan {

// A thin line under the search bar with a green segment sliding across it while the library is being
// scanned; hidden otherwise.
class ScanIndicator final : public QWidget {
    Q_OBJECT

public:
    static constexpr int thickness = 2;
    static constexpr int sweepMs = 1400;

    explicit ScanIndicator(QWidget* parent = nullptr);

    void setScanning(bool scanning);
    bool isScanning() const { return m_scanning; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* m_sweep;
    bool m_scanning = false;
};

}  // namespace corvan
