// The test panel: a device's inputs as lamps, its lines' triggers and
// counts, its outputs as toggles, live from the device's events.
//
// Widgets carry object names by kind and place (lamp_in0_3, value_in0,
// trigger_in0_3, toggle_out1_7, value_out1, label_state, ...), so that the
// panel can be driven and read by name.
#pragma once
#include <QLabel>
#include <QWidget>
#include <vector>

#include "panel/session.h"

class QGroupBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace panel {

// One line's level: lit when high. Its size follows the font.
class Lamp : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool lit READ lit)
 public:
  explicit Lamp(QWidget* parent = nullptr);
  bool lit() const { return lit_; }
  void set_lit(bool lit);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool lit_ = false;
};

class Window : public QWidget {
  Q_OBJECT
 public:
  explicit Window(Session& session, QWidget* parent = nullptr);

 private:
  void build_ports();
  void show_state();
  void show_inputs();
  void show_outputs();
  void show_counts(unsigned line);
  void write_field(unsigned port);
  void say(const QString& text);

  Session& session_;
  QLabel* header_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* status_ = nullptr;
  QGroupBox* inputs_ = nullptr;
  QGroupBox* lines_group_ = nullptr;
  QGroupBox* outputs_ = nullptr;
  QTableWidget* lines_ = nullptr;
  unsigned built_inputs_ = 0, built_outputs_ = 0;
  bool built_ = false;
  std::vector<Lamp*> lamps_;            // 8 per input port, line order
  std::vector<QLabel*> input_values_;   // one per input port
  std::vector<QPushButton*> toggles_;   // 8 per output port, line order
  std::vector<QLineEdit*> output_values_;
};

}  // namespace panel
