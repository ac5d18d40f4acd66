/*
 * Turns plain model structs into the widgets of three tabs: performance, pipeline and processes.
 * Data runs downwards: a tab's setModel passes parts of its model to card grids, cards, summary
 * tiles, banners and table cells, and a sort request goes back up through a callback. Grids,
 * cards, summaries and pipeline sections first compare the new model with what they show (titles,
 * block kinds, tile count), then either update the existing widgets or delete and rebuild them.
 * Updates find some children by object name, so the names set when a widget is built must match
 * the later lookups. A tab switches between a centred message and a scrolling page.
 */
#include "task_manager_views.h"

#include "perf_chart.h"
#include "task_manager_format.h"
#include "task_manager_layout.h"

#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace tolvex {

namespace {

// A size of 0 keeps the font size the label already has, and without a colour the label gets the
// normal text colour of the theme.
QLabel *textLabel(const QString &text, QWidget *parent, int pixels = 0, bool bold = false,
                  std::optional<QColor> color = std::nullopt)
{
    auto *label = new QLabel(text, parent);
    // By default a QLabel guesses whether its text is rich text; plain format shows characters
    // such as "<" as they are.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    if (pixels > 0)
        font.setPixelSize(pixels);
    font.setBold(bold);
    label->setFont(font);
    _setTextColor(label, color.value_or(theme::onSurface));
    return label;
}

// Takes the colour by value, so the theme or signal colour passed in stays as it was.
QColor withAlpha(QColor color, double opacity)
{
    color.setAlphaF(float(opacity));
    return color;
}

QScrollArea *verticalScroll(QWidget *content, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    // These two calls must follow setWidget(), which switches the content's background filling on;
    // done earlier, the content would again paint over what lies behind it.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return scroll;
}

// The icon of a banner: a circle with "!" for an error, "i" otherwise.
class BannerIcon final : public QWidget {
public:
    BannerIcon(const QColor &color, bool error, QWidget *parent) : QWidget(parent), m_color(color), m_error(error)
    {
        setFixedSize(18, 18);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_color, 1.6));
        // The pen lies half on each side of the outline, 0.8 here, so a circle from 1.5 to 16.5
        // inks 0.7 to 17.3 and stays inside the 18-pixel square.
        painter.drawEllipse(QRectF(1.5, 1.5, 15, 15));
        QFont font = painter.font();
        font.setPixelSize(11);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(rect(), Qt::AlignCenter, m_error ? QStringLiteral("!") : QStringLiteral("i"));
    }

private:
    QColor m_color;
    bool m_error;
};

// The 4-unit bar of a summary tile.
class TileBar final : public QWidget {
public:
    TileBar(double fraction, QWidget *parent) : QWidget(parent), m_fraction(fraction) { setFixedHeight(4); }

    void setFraction(double fraction)
    {
        // An exact comparison is enough here: it only saves a repaint when the same figure comes
        // again.
        if (fraction == m_fraction)
            return;
        m_fraction = fraction;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), theme::outlineVariant);
        // The colour is chosen from the raw fraction and the width from the clamped one: 0.9 is
        // still in the accent colour, 0.95 is in the error colour, and 1.3 fills the whole bar
        // without running past it.
        const QColor color = m_fraction > 0.9 ? theme::error : theme::accent;
        painter.fillRect(QRectF(0, 0, width() * std::clamp(m_fraction, 0.0, 1.0), height()), color);
    }

private:
    double m_fraction;
};

// Callers may pass widgets without a parent: the holder becomes their parent and deletes them with
// itself.
QWidget *flowOf(const QList<QWidget *> &widgets, int spacing, QWidget *parent)
{
    auto *holder = new QWidget(parent);
    auto *flow = new _FlowLayout(_FlowLayout::Mode::flow, spacing, holder);
    for (QWidget *widget : widgets) {
        widget->setParent(holder);
        flow->addWidget(widget);
    }
    return holder;
}

// A table that shows all its rows (the page scrolls, the table only
// sideways): its first column takes the width the others leave, but never
// less than its text needs.
class FittedTable final : public QTableWidget {
public:
    explicit FittedTable(QWidget *parent) : QTableWidget(parent) {}

    // Sets column widths first, then a height that holds the header, the rows and, if needed, the
    // sideways scroll bar. It must run again after rows or texts change, since a resize is the
    // only other thing that starts it.
    void fit()
    {
        QHeaderView *header = horizontalHeader();
        // A resize can arrive before the columns are set, when there is no section 0 to measure.
        if (columnCount() == 0)
            return;
        resizeColumnToContents(0);
        int others = 0;
        for (int column = 1; column < columnCount(); ++column) {
            resizeColumnToContents(column);
            others += header->sectionSize(column);
        }
        const int room = width() - 2 * frameWidth();
        const int natural = header->sectionSize(0);
        // With room for 600 and other columns taking 300, a first column that needs 120 is widened
        // to 300. If the others take 500, it stays at 120 and the table scrolls sideways over 620.
        header->resizeSection(0, std::max(natural, room - others));
        int height = header->sizeHint().height() + 2 * frameWidth();
        for (int row = 0; row < rowCount(); ++row)
            height += rowHeight(row);
        // Compares the natural width, not the widened one: the first column fills the room exactly
        // when all fits, so only a real excess needs space for the scroll bar.
        if (natural + others > room)
            height += horizontalScrollBar()->sizeHint().height();
        // A new height causes another resizeEvent and so another fit(), but the height is worked
        // out from width and contents alone, so the second pass finds the same value and the
        // resizing ends.
        setFixedHeight(height);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTableWidget::resizeEvent(event);
        fit();
    }
};

// Makes a read-only table without selection or focus. The result is really a FittedTable, which
// fitHeight() relies on.
QTableWidget *table(QWidget *parent)
{
    auto *t = new FittedTable(parent);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionMode(QAbstractItemView::NoSelection);
    t->setFocusPolicy(Qt::NoFocus);
    t->verticalHeader()->hide();
    // fit() makes the table as tall as its rows, so the page around it does the vertical
    // scrolling.
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    t->setShowGrid(false);
    t->setWordWrap(false);
    t->horizontalHeader()->setHighlightSections(false);
    t->horizontalHeader()->setStretchLastSection(false);
    t->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    return t;
}

// The cast is unchecked, so pass only tables made by table().
void fitHeight(QTableWidget *t)
{
    static_cast<FittedTable *>(t)->fit();
}

void setColumns(QTableWidget *t, const QStringList &headings, int firstStretch)
{
    // The columns must exist before header items can be put in them.
    t->setColumnCount(int(headings.size()));
    for (int i = 0; i < headings.size(); ++i) {
        auto *item = new QTableWidgetItem(headings[i]);
        item->setTextAlignment(i == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
        t->setHorizontalHeaderItem(i, item);
    }
    t->horizontalHeader()->setMinimumSectionSize(56);
    // In the Stretch and ResizeToContents modes the header sets the sizes itself and ignores
    // resizeSection(), on which fit() depends.
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    (void)firstStretch;
}

}  // namespace

QLabel *_chip(const Chip &chip, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // The pipeline tab finds the chip again by this name to update it in place.
    label->setObjectName(QStringLiteral("chip"));
    label->setTextFormat(Qt::PlainText);
    _setChip(label, chip);
    return label;
}

void _setChip(QLabel *label, const Chip &chip)
{
    label->setText(chip.text);
    const QColor fg = _foreground(chip.color);
    // HexArgb keeps the alpha in the colour's name; the default form would drop it and make the
    // background and border solid. An opacity of 0.18 becomes an alpha of about 46 of 255.
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; color: %3;"
                                        " border-radius: 8px; padding: 1px 8px; font-size: 12px; }")
                             .arg(withAlpha(chip.color, 0.18).name(QColor::HexArgb),
                                  withAlpha(chip.color, 0.6).name(QColor::HexArgb), fg.name()));
}

// Builds the frame, icon and text. Later updates look up "banner" to show or hide the row and
// "banner-text" to change its words.
QWidget *_banner(const QString &text, bool error, QWidget *parent)
{
    const QColor color = error ? signalColor::red : signalColor::amber;
    auto *banner = new QFrame(parent);
    banner->setObjectName(QStringLiteral("banner"));
    // The selector names this one frame because QLabel is itself a QFrame: a bare QFrame rule
    // would also give the text label its own tinted, rounded background.
    banner->setStyleSheet(QStringLiteral("QFrame#banner { background: %1; border-radius: 6px; }")
                              .arg(withAlpha(color, 0.14).name(QColor::HexArgb)));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    // Aligned to the top so that the icon stays beside the first line when the text wraps.
    row->addWidget(new BannerIcon(_foreground(color), error, banner), 0, Qt::AlignTop);
    QLabel *label = textLabel(text, banner);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("banner-text"));
    row->addWidget(label, 1);
    return banner;
}

QWidget *_sectionTitle(const QString &title, const Chip &chip, const QString &detail, QWidget *parent)
{
    // The labels start without a parent, as flowOf() adopts them into the line it returns.
    QLabel *detailLabel = textLabel(detail, nullptr, 13);
    detailLabel->setObjectName(QStringLiteral("section-detail"));
    // It holds the board's own texts (its FEC rate): wrapped, never wider than the page.
    detailLabel->setWordWrap(true);
    QWidget *line = flowOf({textLabel(title, nullptr, 16, true), _chip(chip), detailLabel}, 10, parent);
    line->setObjectName(QStringLiteral("section-title"));
    return line;
}

namespace {

// A tile that takes new figures in place: remaking tiles for every sample
// left them blank at a hundred samples a second, never laid out in time.
class SummaryTileView final : public QWidget {
public:
    explicit SummaryTileView(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("summary-tile"));
        // The 150 pixels less the right margin of 8 leave 142 for the figure, the limit used in
        // setTile(); change these numbers together.
        setFixedWidth(150);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 4, 8, 4);
        column->setSpacing(2);
        m_label = textLabel(QString(), this, 11, false, theme::muted);
        m_label->setWordWrap(true);
        column->addWidget(m_label);
        // A figure too long even in small type (a board's sum of 21 digits)
        // is cut with an ellipsis, whole in its tooltip, never clipped.
        m_value = new ElidedLabel(this);
        m_value->setTextFormat(Qt::PlainText);
        _setTextColor(m_value, theme::onSurface);
        m_value->setObjectName(QStringLiteral("tile-value"));
        column->addWidget(m_value);
        m_bar = new TileBar(0, this);
        column->addWidget(m_bar);
    }

    void setTile(const SummaryTile &tile)
    {
        m_label->setText(tile.label);
        // Measuring fonts is skipped while the figure stays the same. The test for an empty text
        // lets a new tile with an empty value still get its font and minimum height.
        if (m_value->text() != tile.value || m_value->text().isEmpty()) {
            m_value->setText(tile.value);
            // Large, but small enough that a long figure ("23,408 / 106,400") fits.
            int pixels = 20;
            QFont font = m_value->font();
            font.setPixelSize(pixels);
            // Shrinks by one pixel at a time until the figure fits, or stops at 9. If width scales
            // with size, a figure 170 wide at 20 pixels is 144.5 at 17, still too wide, and 136 at
            // 16, where the loop ends.
            while (pixels > 9 && QFontMetrics(font).horizontalAdvance(tile.value) > 142)
                font.setPixelSize(--pixels);
            m_value->setFont(font);
            m_value->setMinimumHeight(QFontMetrics(font).height());
            // Still too wide here means the loop stopped at 9 pixels. Otherwise the empty string
            // removes a tooltip left from an earlier, longer figure.
            m_value->setToolTip(QFontMetrics(font).horizontalAdvance(tile.value) > 142 ? tile.value : QString());
        }
        m_bar->setVisible(tile.fraction.has_value());
        m_bar->setFraction(tile.fraction.value_or(0));
    }

private:
    QLabel *m_label;
    ElidedLabel *m_value;
    TileBar *m_bar;
};

}  // namespace

QWidget *_summaryTile(const SummaryTile &tile, QWidget *parent)
{
    auto *view = new SummaryTileView(parent);
    view->setTile(tile);
    return view;
}

QWidget *_summary(const QList<SummaryTile> &tiles, QWidget *parent)
{
    auto *holder = new QWidget(parent);
    // The layout has to be in place before _setSummary(), which reaches the tiles through
    // summary->layout().
    new _FlowLayout(_FlowLayout::Mode::flow, 12, holder);
    _setSummary(holder, tiles);
    return holder;
}

// Rebuilds the tiles only when their number changes: going from 0 to 4 makes four blank ones, and
// the next four figures go into the same widgets. `summary` must come from _summary().
void _setSummary(QWidget *summary, const QList<SummaryTile> &tiles)
{
    QLayout *flow = summary->layout();
    if (flow->count() != tiles.size()) {
        // takeAt() hands over the layout item, which doesn't own its widget, so both are deleted.
        while (QLayoutItem *item = flow->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (qsizetype i = 0; i < tiles.size(); ++i)
            flow->addWidget(new SummaryTileView(summary));
    }
    // The unchecked cast holds as long as nothing but SummaryTileView is added to this layout.
    for (qsizetype i = 0; i < tiles.size(); ++i)
        static_cast<SummaryTileView *>(flow->itemAt(int(i))->widget())->setTile(tiles[i]);
}

namespace {

// Puts `text` in the cell, making the item only the first time.
void setCell(QTableWidget *table, int row, int column, const QString &text)
{
    // A cell has no item until one is set, and shrinking the row count deletes the items of the
    // lost rows, so a row that comes back starts from null again.
    QTableWidgetItem *item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        // The same alignment as setColumns() gives the headings, so figures line up under them.
        item->setTextAlignment(column == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
        table->setItem(row, column, item);
    }
    if (item->text() != text)
        item->setText(text);
}

}  // namespace

QLabel *_empty(const QString &text, QWidget *parent)
{
    QLabel *label = textLabel(text, parent, 0, false, theme::muted);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// ---- Cards --------------------------------------------------------------

_CardView::_CardView(QWidget *parent) : QWidget(parent), m_card(new _ChartCard(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_card);
}

void _CardView::setModel(const ChartCardModel &model)
{
    // Compares with the old m_model, so it must come before the assignment below. The sizes are
    // checked first because std::equal reads as many old blocks as there are new ones. Chart and
    // line followed by chart and line counts as the same shape; chart and banner does not.
    const bool sameShape = model.blocks.size() == m_model.blocks.size() && !m_blocks.isEmpty()
                           && std::equal(model.blocks.begin(), model.blocks.end(), m_model.blocks.begin(),
                                         [](const CardBlock &a, const CardBlock &b) { return a.kind == b.kind; });
    m_model = model;
    m_card->setHeading(model.title, model.value, model.valueColor, model.subtitle);
    if (!sameShape) {
        // rebuildBlocks() reads m_model, which already holds the new model, and creates the
        // widgets with their final contents, so no update pass is needed.
        rebuildBlocks();
        return;
    }
    // m_blocks[i] is the widget of m_model.blocks[i], and equal kinds were checked above; the
    // casts below rest on both.
    for (qsizetype i = 0; i < m_blocks.size(); ++i) {
        const CardBlock &block = m_model.blocks[i];
        switch (block.kind) {
        case CardBlock::Kind::chart:
            static_cast<PerfChart *>(m_blocks[i])->setChartData(block.chart);
            break;
        case CardBlock::Kind::line: {
            auto *label = static_cast<QLabel *>(m_blocks[i]);
            label->setText(block.text);
            _setTextColor(label, block.color.value_or(theme::onSurface));
            break;
        }
        case CardBlock::Kind::banner:
            if (QLabel *text = m_blocks[i]->findChild<QLabel *>(QStringLiteral("banner-text")))
                text->setText(block.text);
            break;
        }
    }
}

// Replaces the block widgets with new ones in model order, keeping m_blocks index for index with
// m_model.blocks.
void _CardView::rebuildBlocks()
{
    // Deleting a widget also takes it out of its parent's layout, so the layout needs no clearing
    // of its own.
    for (QWidget *widget : m_blocks)
        delete widget;
    m_blocks.clear();
    auto *content = static_cast<QVBoxLayout *>(m_card->content()->layout());
    for (const CardBlock &block : m_model.blocks) {
        QWidget *widget = nullptr;
        switch (block.kind) {
        case CardBlock::Kind::chart:
            widget = new PerfChart(block.chart, m_card->content());
            break;
        case CardBlock::Kind::line:
            widget = textLabel(block.text, m_card->content(), 12, false, block.color.value_or(theme::onSurface));
            break;
        case CardBlock::Kind::banner:
            widget = _banner(block.text, block.error, m_card->content());
            break;
        }
        content->addWidget(widget);
        m_blocks.append(widget);
    }
}

_CardGrid::_CardGrid(QWidget *parent) : QWidget(parent)
{
    new _FlowLayout(_FlowLayout::Mode::grid, 12, this);
}

// Cards are matched by title and position. Showing "A", "B" and then "B", "A" rebuilds both, while
// new figures under the same titles reach the existing views.
void _CardGrid::setCards(const QList<ChartCardModel> &cards)
{
    bool same = cards.size() == m_cards.size();
    // `same` in the loop condition keeps the index inside m_cards when the counts differ, and ends
    // the search at the first difference.
    for (qsizetype i = 0; same && i < cards.size(); ++i)
        same = cards[i].title == m_cards[i]->model().title;
    if (!same) {
        for (_CardView *view : m_cards)
            delete view;
        m_cards.clear();
        for (qsizetype i = 0; i < cards.size(); ++i) {
            // A new view has no blocks yet, so the setModel() call below builds them.
            auto *view = new _CardView(this);
            layout()->addWidget(view);
            m_cards.append(view);
        }
    }
    for (qsizetype i = 0; i < cards.size(); ++i)
        m_cards[i]->setModel(cards[i]);
}

// ---- Performance --------------------------------------------------------

_PerformanceTab::_PerformanceTab(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("tab-performance"));
    m_stack = new QStackedLayout(this);
    m_empty = _empty(waitingText, this);
    // Without a parent for now: the scroll area takes ownership in verticalScroll().
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);
    m_leftOut = _banner(QString(), false, content);
    m_leftOut->hide();
    column->addWidget(m_leftOut);
    m_grid = new _CardGrid(content);
    column->addWidget(m_grid);
    column->addStretch(1);
    m_scroll = verticalScroll(content, this);
    // The first widget added to a stacked layout becomes the current one, so the message shows
    // until a model with data arrives.
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_scroll);
}

void _PerformanceTab::setModel(const PerformanceModel &model)
{
    // The cards are left as they are behind the message, so when data returns under the same
    // titles they are updated, not rebuilt.
    if (model.empty) {
        m_empty->setText(*model.empty);
        m_stack->setCurrentWidget(m_empty);
        return;
    }
    if (auto *text = m_leftOut->findChild<QLabel *>(QStringLiteral("banner-text")))
        text->setText(model.leftOut.value_or(QString()));
    m_leftOut->setVisible(model.leftOut.has_value());
    m_grid->setCards(model.cards);
    m_stack->setCurrentWidget(m_scroll);
}

// ---- Pipeline -----------------------------------------------------------

_PipelineTab::_PipelineTab(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("tab-pipeline"));
    m_stack = new QStackedLayout(this);
    m_empty = _empty(waitingText, this);
    m_column = new QWidget();
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);
    // The stretch stays the last item and keeps the sections at the top; setModel() inserts
    // sections in front of it.
    column->addStretch(1);
    m_scroll = verticalScroll(m_column, this);
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_scroll);
}

void _PipelineTab::setModel(const PipelineModel &model)
{
    if (model.empty) {
        m_empty->setText(*model.empty);
        m_stack->setCurrentWidget(m_empty);
        return;
    }
    // Sections are kept while the same ones are shown, so their charts keep
    // their hover; only their texts and cards are updated.
    QStringList shape;
    // The titles in order are the shape: a renamed, moved, added or removed section rebuilds them
    // all.
    for (const PipelineSection &section : model.sections)
        shape.append(section.title);
    auto *column = static_cast<QVBoxLayout *>(m_column->layout());
    if (shape != m_shape) {
        // The grids are children of their sections and go with them, so m_grids must be cleared
        // together with m_sections before either is used again.
        for (QWidget *section : m_sections)
            delete section;
        m_sections.clear();
        m_grids.clear();
        for (qsizetype i = 0; i < model.sections.size(); ++i) {
            const PipelineSection &data = model.sections[i];
            auto *section = new QWidget(m_column);
            section->setObjectName(QStringLiteral("section-") + data.title.toLower());
            auto *layout = new QVBoxLayout(section);
            layout->setContentsMargins(0, 0, 0, 16);
            layout->setSpacing(10);
            layout->addWidget(_sectionTitle(data.title, data.chip, data.detail, section));
            // Built even when there is no banner text, because the update below expects one in
            // every section and only shows or hides it.
            layout->addWidget(_banner(data.banner.value_or(QString()), true, section));
            auto *grid = new _CardGrid(section);
            layout->addWidget(grid);
            // Index i places the section after those already inserted and before the stretch: with
            // two sections the column holds section 0, section 1, stretch.
            column->insertWidget(int(i), section);
            // A child added to a parent that is already on screen starts hidden.
            section->show();
            m_sections.append(section);
            m_grids.append(grid);
        }
        m_shape = shape;
    }
    for (qsizetype i = 0; i < model.sections.size(); ++i) {
        const PipelineSection &data = model.sections[i];
        QWidget *section = m_sections[i];
        if (auto *chip = section->findChild<QLabel *>(QStringLiteral("chip")))
            _setChip(chip, data.chip);
        if (auto *detail = section->findChild<QLabel *>(QStringLiteral("section-detail")))
            detail->setText(data.detail);
        // Cards can hold banners of the same name deeper down. findChild() prefers a direct child,
        // so this finds the section's own one.
        QWidget *banner = section->findChild<QWidget *>(QStringLiteral("banner"));
        if (auto *text = banner->findChild<QLabel *>(QStringLiteral("banner-text")))
            text->setText(data.banner.value_or(QString()));
        banner->setVisible(data.banner.has_value());
        m_grids[i]->setCards(data.cards);
        if (data.greyed) {
            // The effect is made once and kept while the section stays greyed.
            if (!section->graphicsEffect()) {
                auto *effect = new QGraphicsOpacityEffect(section);
                effect->setOpacity(0.55);
                section->setGraphicsEffect(effect);
            }
        } else if (section->graphicsEffect()) {
            // Setting null also deletes the effect that was installed.
            section->setGraphicsEffect(nullptr);
        }
    }
    m_stack->setCurrentWidget(m_scroll);
}

// ---- Processes ----------------------------------------------------------

_ProcessesTab::_ProcessesTab(std::function<void(int, bool)> onSort, QWidget *parent)
    : QWidget(parent), m_onSort(std::move(onSort))
{
    setObjectName(QStringLiteral("tab-processes"));
    m_stack = new QStackedLayout(this);
    m_empty = _empty(noProcessesText, this);
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->addWidget(textLabel(QStringLiteral("ARM CPU processes"), content, 16, true));
    // Starts without tiles; the first model with data creates them through _setSummary().
    m_armSummary = _summary({}, content);
    column->addWidget(m_armSummary);
    m_armTable = table(content);
    m_armTable->setObjectName(QStringLiteral("arm-processes"));
    setColumns(m_armTable,
               {QStringLiteral("Name"), QStringLiteral("CPU (% of one core)"), QStringLiteral("Memory (MB)"),
                QStringLiteral("Threads"), QStringLiteral("Count")},
               0);
    m_armTable->horizontalHeaderItem(1)->setToolTip(
        QStringLiteral("% of one core; can exceed 100 % on a 2-core board"));
    // The table's own sorting stays off: the header only shows the arrow and reports presses, and
    // rows appear in the order the model gives them.
    m_armTable->horizontalHeader()->setSortIndicatorShown(true);
    m_armTable->horizontalHeader()->setSectionsClickable(true);
    connect(m_armTable->horizontalHeader(), &QHeaderView::sectionClicked, this, &_ProcessesTab::headingPressed);
    column->addWidget(m_armTable);
    m_processesLeftOut = textLabel(QString(), content, 11, false, theme::muted);
    m_processesLeftOut->setObjectName(QStringLiteral("processes-left-out"));
    m_processesLeftOut->setWordWrap(true);
    column->addWidget(m_processesLeftOut);
    m_noProcesses = textLabel(noProcessesText, content, 0, false, theme::muted);
    column->addWidget(m_noProcesses);
    column->addSpacing(16);
    column->addWidget(textLabel(QStringLiteral("FPGA (PL)"), content, 16, true));
    m_fpgaMessage = textLabel(noFpgaLoadText, content, 0, false, theme::muted);
    column->addWidget(m_fpgaMessage);
    m_fpgaTiles = _summary({}, content);
    column->addWidget(m_fpgaTiles);
    m_fpgaNote = textLabel(QString(), content, 11, false, theme::muted);
    m_fpgaNote->setWordWrap(true);
    column->addWidget(m_fpgaNote);
    m_blockTable = table(content);
    m_blockTable->setObjectName(QStringLiteral("fpga-blocks"));
    setColumns(m_blockTable,
               {QStringLiteral("Block"), QStringLiteral("Busy %"), QStringLiteral("Mbit/s"), QStringLiteral("FIFO %"),
                QStringLiteral("Errors/s"), QStringLiteral("LUT %"), QStringLiteral("FF %"), QStringLiteral("BRAM %"),
                QStringLiteral("DSP %")},
               0);
    m_blockTable->horizontalHeaderItem(4)->setToolTip(QStringLiteral("Overflows / underflows per second; should be 0"));
    m_blockTable->horizontalHeader()->setSectionsClickable(false);
    column->addWidget(m_blockTable);
    m_blocksLeftOut = textLabel(QString(), content, 11, false, theme::muted);
    m_blocksLeftOut->setObjectName(QStringLiteral("blocks-left-out"));
    m_blocksLeftOut->setWordWrap(true);
    column->addWidget(m_blocksLeftOut);
    m_footnote = textLabel(QString(), content, 11, false, theme::muted);
    m_footnote->setWordWrap(true);
    column->addWidget(m_footnote);
    column->addStretch(1);
    m_scroll = verticalScroll(content, this);
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_scroll);
}

// Asks for a new order without storing it; the sort state changes when setModel() brings it back.
// From the initial state, column 1 descending, pressing column 1 asks for ascending, and pressing
// any other column asks for that one ascending.
void _ProcessesTab::headingPressed(int column)
{
    const bool ascending = column == m_sortColumn ? !m_sortAscending : true;
    // Calling an empty std::function would throw.
    if (m_onSort)
        m_onSort(column, ascending);
}

void _ProcessesTab::setModel(const ProcessesModel &model, int sortColumn, bool sortAscending)
{
    // Stored before the check for an empty model, so the arrow and the next heading press are
    // right even while the message is shown.
    m_sortColumn = sortColumn;
    m_sortAscending = sortAscending;
    m_armTable->horizontalHeader()->setSortIndicator(sortColumn,
                                                     sortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    if (model.empty) {
        m_empty->setText(*model.empty);
        m_stack->setCurrentWidget(m_empty);
        return;
    }
    _setSummary(m_armSummary, model.armSummary);

    // Rows that remain keep their items, so setCell() only changes texts; surplus rows are dropped
    // with theirs.
    m_armTable->setRowCount(int(model.armRows.size()));
    for (int row = 0; row < model.armRows.size(); ++row) {
        // Five matches the headings set in the constructor. value() yields an empty text where a
        // row is shorter, which also clears what the cell showed before.
        for (int column = 0; column < 5; ++column)
            setCell(m_armTable, row, column, model.armRows[row].value(column));
    }
    m_armTable->setVisible(!model.noProcesses);
    m_processesLeftOut->setVisible(model.processesLeftOut.has_value());
    m_processesLeftOut->setText(model.processesLeftOut.value_or(QString()));
    m_noProcesses->setVisible(model.noProcesses.has_value());
    // Comes after the rows and texts are in, as both the column widths and the height are measured
    // from them.
    fitHeight(m_armTable);

    m_fpgaMessage->setVisible(model.fpgaMessage.has_value());
    // A message stands in for the whole FPGA part: when it is set, the tiles, note, table and
    // footnote are hidden and the table is emptied.
    const bool fpga = !model.fpgaMessage;
    m_fpgaTiles->setVisible(fpga);
    if (fpga)
        _setSummary(m_fpgaTiles, model.fpgaTiles);
    m_fpgaNote->setVisible(fpga && model.fpgaNote);
    m_fpgaNote->setText(model.fpgaNote.value_or(QString()));
    m_blockTable->setVisible(fpga);
    m_blocksLeftOut->setVisible(fpga && model.blocksLeftOut);
    m_blocksLeftOut->setText(model.blocksLeftOut.value_or(QString()));
    m_footnote->setVisible(fpga);
    m_footnote->setText(model.footnote);
    m_blockTable->setRowCount(fpga ? int(model.blockRows.size()) : 0);
    for (int row = 0; fpga && row < model.blockRows.size(); ++row) {
        // A row may have at most as many cells as the table has headings, nine, because item()
        // returns null for a column outside the table.
        for (int column = 0; column < model.blockRows[row].size(); ++column) {
            const TableCell &cell = model.blockRows[row][column];
            setCell(m_blockTable, row, column, cell.text);
            QTableWidgetItem *item = m_blockTable->item(row, column);
            QFont font = item->font();
            // Items are reused between models, so bold has to be switched off as well as on; the
            // font is set only when it differs.
            if (font.bold() != cell.bold) {
                font.setBold(cell.bold);
                item->setFont(font);
            }
            // An invalid QVariant removes the colour override, so a cell that was in error returns
            // to the normal text colour.
            item->setData(Qt::ForegroundRole, cell.error ? QVariant(QBrush(theme::error)) : QVariant());
        }
    }
    fitHeight(m_blockTable);
    m_stack->setCurrentWidget(m_scroll);
}

}  // namespace tolvex
