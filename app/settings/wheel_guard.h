#pragma once

class QWidget;

namespace tolvex {

// Keeps the mouse wheel from changing a value while the operator scrolls a
// form: within `form`'s window, combo boxes, spin boxes and sliders take the
// wheel only once they have the keyboard focus (a click or Tab gives it,
// the wheel no longer does); until then the wheel scrolls the form around
// them. It covers controls made later too, and goes with `form`.
void guardWheel(QWidget *form);

}  // namespace tolvex
