#pragma once

#include "task_manager_tabs.h"

#include <QFrame>
#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QTableWidget;
class QVBoxLayout;

namespace tolvex {

class _ChartCard;

// The widgets that draw the tab models. Each is built once and updated from
// each new model in place, so a hovered chart keeps its read-out.

// A small label tinted with the colour.
QLabel *_chip(const Chip &chip, QWidget *parent = nullptr);
void _setChip(QLabel *label, const Chip &chip);
// A full-width row tinted red (error) or amber, with an icon and the text.
QWidget *_banner(const QString &text, bool error, QWidget *parent = nullptr);
// The title (bold, 16), the chip and the detail text, wrapping when short.
QWidget *_sectionTitle(const QString &title, const Chip &chip, const QString &detail, QWidget *parent = nullptr);
// A 150-wide tile: label, value and an optional progress bar.
QWidget *_summaryTile(const SummaryTile &tile, QWidget *parent = nullptr);
// Tiles left to right, wrapping.
QWidget *_summary(const QList<SummaryTile> &tiles, QWidget *parent = nullptr);
// New figures for the tiles of a `_summary`, taken in place while their number stays.
void _setSummary(QWidget *summary, const QList<SummaryTile> &tiles);
// The text centred.
QLabel *_empty(const QString &text, QWidget *parent = nullptr);

// A chart card drawn from its model.
class _CardView final : public QWidget {
    Q_OBJECT
public:
    explicit _CardView(QWidget *parent = nullptr);

    void setModel(const ChartCardModel &model);
    const ChartCardModel &model() const { return m_model; }
    _ChartCard *card() const { return m_card; }
    QList<QWidget *> blockWidgets() const { return m_blocks; }

private:
    void rebuildBlocks();

    ChartCardModel m_model;
    _ChartCard *m_card;
    QList<QWidget *> m_blocks;
};

// Cards in the grid of the tabs.
class _CardGrid final : public QWidget {
    Q_OBJECT
public:
    explicit _CardGrid(QWidget *parent = nullptr);

    void setCards(const QList<ChartCardModel> &cards);
    QList<_CardView *> cards() const { return m_cards; }

private:
    QList<_CardView *> m_cards;
};

class _PerformanceTab final : public QWidget {
    Q_OBJECT
public:
    explicit _PerformanceTab(QWidget *parent = nullptr);
    void setModel(const PerformanceModel &model);
    _CardGrid *grid() const { return m_grid; }
    QLabel *emptyLabel() const { return m_empty; }
    // The banner that says what the tab leaves out, hidden when nothing is.
    QWidget *leftOut() const { return m_leftOut; }

private:
    QStackedLayout *m_stack;
    QLabel *m_empty;
    QScrollArea *m_scroll;
    QWidget *m_leftOut;
    _CardGrid *m_grid;
};

class _PipelineTab final : public QWidget {
    Q_OBJECT
public:
    explicit _PipelineTab(QWidget *parent = nullptr);
    void setModel(const PipelineModel &model);
    QLabel *emptyLabel() const { return m_empty; }
    QList<_CardGrid *> grids() const { return m_grids; }

private:
    QStackedLayout *m_stack;
    QLabel *m_empty;
    QScrollArea *m_scroll;
    QWidget *m_column;
    QStringList m_shape;
    QList<QWidget *> m_sections;
    QList<_CardGrid *> m_grids;
};

class _ProcessesTab final : public QWidget {
    Q_OBJECT
public:
    // `onSort` receives the column and direction a heading asks for.
    explicit _ProcessesTab(std::function<void(int column, bool ascending)> onSort, QWidget *parent = nullptr);
    void setModel(const ProcessesModel &model, int sortColumn, bool sortAscending);
    QTableWidget *armTable() const { return m_armTable; }
    QTableWidget *blockTable() const { return m_blockTable; }
    QLabel *emptyLabel() const { return m_empty; }
    QWidget *armSummary() const { return m_armSummary; }

private:
    void headingPressed(int column);

    std::function<void(int, bool)> m_onSort;
    int m_sortColumn = 1;
    bool m_sortAscending = false;
    QStackedLayout *m_stack;
    QLabel *m_empty;
    QScrollArea *m_scroll;
    QWidget *m_armSummary;
    QTableWidget *m_armTable;
    QLabel *m_processesLeftOut;
    QLabel *m_noProcesses;
    QLabel *m_fpgaMessage;
    QWidget *m_fpgaTiles;
    QLabel *m_fpgaNote;
    QTableWidget *m_blockTable;
    QLabel *m_blocksLeftOut;
    QLabel *m_footnote;
};

}  // namespace tolvex
