#pragma once

#include <QLayout>
#include <QList>

namespace tolvex {

// Lays its items out left to right and then down. As a flow, each item keeps
// its own width and a line wraps when the next item does not fit; as a card
// grid, there are floor(width / 380) columns (1 to 3) of equal width. Either
// way the height follows the width, so it sits in a vertical scroll area.
class _FlowLayout final : public QLayout {
public:
    enum class Mode { flow, grid };

    _FlowLayout(Mode mode, int spacing, QWidget *parent = nullptr);
    ~_FlowLayout() override;

    // The number of columns a card grid takes at `width`.
    static int gridColumns(int width);

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int place(const QRect &rect, bool apply) const;

    Mode m_mode;
    int m_spacing;
    QList<QLayoutItem *> m_items;
};

}  // namespace tolvex
