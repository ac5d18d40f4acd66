/*
 * Checks where a floating panel sits inside its area, first as plain geometry and then in a real
 * widget. The state tests need no window: layout takes the area and returns the panel's rectangle,
 * while move and resizeBy change what later layouts return. They call layout first, because the
 * centred start and the edge limits depend on the area. The last test shows a FloatingPanel in a
 * window and checks that the content's move callback and the grip's mouse events lead to the same
 * rules.
 */
#include <taskmanager/floating_panel.h>

#include <QLabel>
#include <QMouseEvent>
#include <QTest>

using namespace tolvex;

namespace {

const QSizeF initial(900, 640);
const QSizeF minimum(420, 320);

}  // namespace

class TestFloatingPanel : public QObject {
    Q_OBJECT

private slots:
    void firstLayout_data()
    {
        QTest::addColumn<QSizeF>("area");
        QTest::addColumn<QRectF>("panel");
        QTest::newRow("centred") << QSizeF(1200, 800) << QRectF(150, 80, 900, 640);
        QTest::newRow("narrower than wanted") << QSizeF(600, 800) << QRectF(0, 80, 600, 640);
        // The area wins over the minimum: 420 x 320 does not fit into 300 x 200, so the panel
        // fills the area.
        QTest::newRow("smaller than the minimum") << QSizeF(300, 200) << QRectF(0, 0, 300, 200);
    }
    void firstLayout()
    {
        QFETCH(QSizeF, area);
        QFETCH(QRectF, panel);
        _FloatingPanelState state(initial, minimum);
        QCOMPARE(state.layout(area), panel);
        QCOMPARE(state._area, area);
        // A layout alone must not fix a position; while it is empty, the panel can be centred anew
        // for another area.
        QVERIFY(!state._position);
    }

    void drags_data()
    {
        QTest::addColumn<QPointF>("delta");
        QTest::addColumn<QPointF>("position");
        QTest::newRow("inside") << QPointF(-50, 20) << QPointF(100, 100);
        QTest::newRow("past the left edge") << QPointF(-500, 0) << QPointF(0, 80);
        QTest::newRow("past the top edge") << QPointF(0, -500) << QPointF(150, 0);
        // The limit is area less panel: 1200 - 900 = 300 across, and 800 - 640 = 160 down in the
        // next row.
        QTest::newRow("past the right edge") << QPointF(500, 0) << QPointF(300, 80);
        QTest::newRow("past the bottom edge") << QPointF(0, 500) << QPointF(150, 160);
    }
    void drags()
    {
        QFETCH(QPointF, delta);
        QFETCH(QPointF, position);
        _FloatingPanelState state(initial, minimum);
        state.layout(QSizeF(1200, 800));
        state.move(delta);
        QCOMPARE(*state._position, position);
        QCOMPARE(state.layout(QSizeF(1200, 800)).topLeft(), position);
    }

    void grip_data()
    {
        QTest::addColumn<QPointF>("delta");
        QTest::addColumn<QRectF>("panel");
        // The corner stays at 150, 80. Centring the new width would give (1200 - 940) / 2 = 130,
        // so a resize has to pin the place.
        QTest::newRow("grows right and down, pinned") << QPointF(40, 30) << QRectF(150, 80, 940, 670);
        // From the pinned corner there is room for 1200 - 150 = 1050 across and 800 - 80 = 720
        // down.
        QTest::newRow("stops at the right and bottom edges") << QPointF(900, 900) << QRectF(150, 80, 1050, 720);
        QTest::newRow("shrinks to the minimum") << QPointF(-900, -900) << QRectF(150, 80, 420, 320);
    }
    void grip()
    {
        QFETCH(QPointF, delta);
        QFETCH(QRectF, panel);
        _FloatingPanelState state(initial, minimum);
        state.layout(QSizeF(1200, 800));
        state.resizeBy(delta);
        QCOMPARE(state.layout(QSizeF(1200, 800)), panel);
    }

    void returnsToItsPlaceWhenTheAreaGrowsAgain()
    {
        _FloatingPanelState state(initial, minimum);
        state.layout(QSizeF(1200, 800));
        state.move(QPointF(200, 0));
        // The smaller area limits only the result: 300 becomes 1000 - 900 = 100 here. Were that
        // stored, the next layout would give 100 too.
        QCOMPARE(state.layout(QSizeF(1000, 800)), QRectF(100, 80, 900, 640));
        QCOMPARE(state.layout(QSizeF(1200, 800)), QRectF(300, 80, 900, 640));
        // Never moved: centred again at each layout.
        _FloatingPanelState centred(initial, minimum);
        centred.layout(QSizeF(1200, 800));
        QCOMPARE(centred.layout(QSizeF(1000, 700)), QRectF(50, 30, 900, 640));
    }

    void widgetDragsByContentAndGrip()
    {
        QWidget window;
        window.resize(1200, 800);
        FloatingPanel::Move move;
        auto *panel = new FloatingPanel(
            [&move](FloatingPanel::Move m) {
                // Keeping the callback lets the test play the part of content that is being
                // dragged.
                move = m;
                return new QLabel(QStringLiteral("content"));
            },
            initial, minimum, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(panel->geometry(), QRect(0, 0, 1200, 800));
        QCOMPARE(panel->panel()->geometry(), QRect(150, 80, 900, 640));
        move(QPointF(-10, 5));
        QCOMPARE(panel->panel()->geometry(), QRect(140, 85, 900, 640));

        QWidget *grip = panel->grip();
        QCOMPARE(grip->size(), QSize(20, 20));
        QCOMPARE(grip->toolTip(), QStringLiteral("Resize"));
        QCOMPARE(grip->cursor().shape(), Qt::SizeFDiagCursor);
        QCOMPARE(grip->geometry(), QRect(880, 620, 20, 20));
        QTest::mousePress(grip, Qt::LeftButton, {}, QPoint(10, 10));
        // Built by hand so that the left button counts as held. From the press at 10, 10 to 30, 40
        // the panel grows by 20 x 30.
        QMouseEvent drag(QEvent::MouseMove, QPointF(30, 40), grip->mapToGlobal(QPointF(30, 40)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(grip, &drag);
        QTest::mouseRelease(grip, Qt::LeftButton, {}, QPoint(30, 40));
        QCOMPARE(panel->panel()->geometry(), QRect(140, 85, 920, 670));

        window.resize(1300, 900);
        QTRY_COMPARE(panel->geometry(), QRect(0, 0, 1300, 900));
        // Centring would give 190, 115, so the moved panel has kept its place.
        QCOMPARE(panel->panel()->geometry(), QRect(140, 85, 920, 670));
    }
};

QTEST_MAIN(TestFloatingPanel)
#include "tst_floating_panel.moc"
