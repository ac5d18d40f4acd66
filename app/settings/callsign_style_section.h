#pragma once

#include <foundation/overlay_styles.h>

#include <QWidget>

#include <functional>

class QComboBox;

namespace tolvex {

// "Callsign on video": corner, size and colour of the callsign on the
// programme, edited in place on the dialog's working copy.
class CallsignStyleSection final : public QWidget {
public:
    CallsignStyleSection(CallsignStyle &style, std::function<void()> onChanged, QWidget *parent = nullptr);

    // Shows the style; `enabled` is false while the dialog saves.
    void refresh(bool enabled);

private:
    CallsignStyle &m_style;
    std::function<void()> m_onChanged;
    QComboBox *m_corner;
    QComboBox *m_size;
    QComboBox *m_color;
};

}  // namespace tolvex
