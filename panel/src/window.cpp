/*
 * Draws one device's session as a Qt window and sends the operator's actions back to it. Data
 * arrives through the session's signals: the show functions read the session's present values and
 * copy them into lamps, table cells, toggles and fields. Clicks, combo choices and Enter go the
 * other way, as write or trigger calls on the session. The port widgets are built only once the
 * session is usable, and the show functions return early until then. Widgets are kept in flat
 * vectors indexed by 8 * port + bit, the same line number the session uses.
 */
#include "panel/window.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QVBoxLayout>

namespace panel {

namespace {

// Columns of the lines' table.
enum Column { LINE, LEVEL, TRIGGER, EDGES, SWALLOWED, COLUMNS };

// The trigger choices in the order of the combo boxes.
constexpr zeldaq_edge EDGES_OFFERED[] = {ZELDAQ_EDGE_RISING, ZELDAQ_EDGE_FALLING, ZELDAQ_EDGE_BOTH};

// Zero-padding to eight digits is what lets the two halves be cut by position: 0xA5 gives
// "10100101" and then "1010 0101", and 0x04 gives "0000 0100".
QString binary(std::uint8_t value) {
  const QString bits = QStringLiteral("%1").arg(value, 8, 2, QChar('0'));
  return bits.left(4) + QChar(' ') + bits.right(4);
}

QString hex(std::uint8_t value) { return QString::asprintf("0x%02X", value); }

// "0xA5", "165": the value, or -1 when it is not a port's.
int parse_port_value(const QString& text) {
  // Stays false for text that is no number, so an empty field or a bare "0x" ends as -1. Without
  // the prefix the base is 10: "A5" is refused and "010" is ten. "0x1FF" parses as 511 and fails
  // the range check.
  bool ok = false;
  const QString t = text.trimmed();
  const int value = t.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive) ? t.mid(2).toInt(&ok, 16) : t.toInt(&ok, 10);
  return ok && value >= 0 && value <= 0xFF ? value : -1;
}

// Builds the object names by which widgets are found again: place("lamp_in", 1, 2) is
// "lamp_in1_2", and without a bit place("value_in", 0) is "value_in0". build_ports looks up its
// own widgets by these names, so both uses must keep the same form.
QString place(const char* kind, unsigned port, int bit = -1) {
  return bit < 0 ? QStringLiteral("%1%2").arg(kind).arg(port) : QStringLiteral("%1%2_%3").arg(kind).arg(port).arg(bit);
}

}  // namespace

Lamp::Lamp(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Lamp::set_lit(bool lit) {
  // show_inputs sets all lamps at each change, so this check keeps the unchanged ones from
  // repainting.
  if (lit == lit_) return;
  lit_ = lit;
  update();
}

// The side follows the font's height, so lamps grow with the text beside them; the fixed size
// policy keeps the layout from stretching them.
QSize Lamp::sizeHint() const {
  const int side = fontMetrics().height();
  return {side, side};
}

// A disabled lamp is drawn dark whatever lit_ holds, so the last level is not shown as current
// while the device is away. The circle is centred with a margin for its outline: in 20x16 the side
// is 14, placed at 3,1.
void Lamp::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor on(0x2E, 0xCC, 0x40), off(0x3A, 0x3A, 0x3A);
  painter.setPen(QPen(palette().color(isEnabled() ? QPalette::WindowText : QPalette::Mid), 1));
  painter.setBrush(isEnabled() && lit_ ? on : off);
  const int side = std::min(width(), height()) - 2;
  painter.drawEllipse(QRect((width() - side) / 2, (height() - side) / 2, side, side));
}

// The session is held by reference and must outlive the window. The three groups stay empty here,
// because their contents depend on port counts that build_ports reads.
Window::Window(Session& session, QWidget* parent) : QWidget(parent), session_(session) {
  setWindowTitle(QStringLiteral("zeldaq panel: device %1").arg(session.number()));
  auto* layout = new QVBoxLayout(this);
  header_ = new QLabel(this);
  header_->setObjectName("label_device");
  header_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  state_ = new QLabel(this);
  state_->setObjectName("label_state");
  layout->addWidget(header_);
  layout->addWidget(state_);
  inputs_ = new QGroupBox(tr("&Inputs"), this);
  inputs_->setObjectName("group_inputs");
  lines_group_ = new QGroupBox(tr("&Lines"), this);
  lines_group_->setObjectName("group_lines");
  outputs_ = new QGroupBox(tr("&Outputs"), this);
  outputs_->setObjectName("group_outputs");
  layout->addWidget(inputs_);
  layout->addWidget(lines_group_, 1);
  layout->addWidget(outputs_);
  status_ = new QLabel(this);
  status_->setObjectName("label_status");
  status_->setWordWrap(true);
  layout->addWidget(status_);
  auto* quit = new QShortcut(QKeySequence::Quit, this);
  connect(quit, &QShortcut::activated, this, &QWidget::close);

  connect(&session_, &Session::inputsChanged, this, &Window::show_inputs);
  connect(&session_, &Session::outputsChanged, this, &Window::show_outputs);
  connect(&session_, &Session::lineCounted, this, &Window::show_counts);
  connect(&session_, &Session::stateChanged, this, &Window::show_state);
  connect(&session_, &Session::failed, this, &Window::say);
  // Passing this as the context object ends the connection with the window, so the lambda cannot
  // run on a destroyed one.
  connect(&session_, &Session::eventsRestarted, this, [this](unsigned line) {
    say(tr("The trigger of %1 changed: every started event of the device was stopped and started again.")
            .arg(line_name(line)));
  });
  // The signals only tell of later changes, so the state the session already has is drawn once by
  // hand.
  show_state();
}

void Window::say(const QString& text) { status_->setText(text); }

void Window::show_state() {
  const zeldaq_info& info = session_.info();
  // Must come before show_inputs and show_outputs below, which do nothing until the widgets exist.
  // An unusable session keeps the widgets it had, greyed out with their last values.
  if (session_.usable()) build_ports();
  const QString model = info.model[0] ? QString::fromUtf8(info.model) : tr("unknown model");
  // The three texts go into one arg call, which fills their places in a single pass; a "%3" inside
  // a model name would otherwise be taken for a place to fill.
  header_->setText(tr("Device %1   %2   serial %3   firmware %4")
                       .arg(session_.number())
                       .arg(model, info.serial[0] ? QString::fromUtf8(info.serial) : tr("unknown"),
                            info.firmware_version[0] ? QString::fromUtf8(info.firmware_version) : tr("unknown")));
  state_->setText(tr("State: %1").arg(session_.state()));
  for (QWidget* group : {static_cast<QWidget*>(inputs_), static_cast<QWidget*>(lines_group_), static_cast<QWidget*>(outputs_)})
    group->setEnabled(session_.usable());
  // Said only when ports were shown before, since the message speaks of a device coming back.
  if (!session_.usable() && built_) say(tr("The device is not served (%1); the panel takes it again when it is back.").arg(session_.state()));
  if (session_.usable()) {
    show_inputs();
    show_outputs();
  }
}

// Runs at each usable state but rebuilds only when a port count differs, so a replugged module
// with the same counts keeps its widgets and the combo choices in them.
void Window::build_ports() {
  const zeldaq_info& info = session_.info();
  if (built_ && built_inputs_ == info.input_ports && built_outputs_ == info.output_ports) return;
  // A module of another model came back under the number: start afresh.
  for (QGroupBox* group : {inputs_, lines_group_, outputs_}) {
    for (QObject* child : group->children())
      if (child->isWidgetType()) delete child;
    // A widget takes a new layout only when it has none, so the old one must go before the grids
    // below are created.
    delete group->layout();
  }
  // These vectors hold plain pointers to widgets the groups owned, so they are emptied together
  // with them.
  lamps_.clear();
  input_values_.clear();
  toggles_.clear();
  output_values_.clear();

  // Column 0 holds the port's name, columns 1 to 8 the bits (bit 7 at 8 - 7 = 1, bit 0 at 8),
  // column 9 the value; the empty column 10 takes the spare width.
  auto* in_grid = new QGridLayout(inputs_);
  // Row 0 numbers the bits above their lamps, most significant first as in the binary text.
  for (int bit = 7; bit >= 0; --bit)
    in_grid->addWidget(new QLabel(QString::number(bit), inputs_), 0, 8 - bit, Qt::AlignHCenter);
  for (unsigned port = 0; port < info.input_ports; ++port) {
    const int row = int(port) + 1;
    in_grid->addWidget(new QLabel(QStringLiteral("in%1").arg(port), inputs_), row, 0);
    for (int bit = 7; bit >= 0; --bit) {
      auto* lamp = new Lamp(inputs_);
      lamp->setObjectName(place("lamp_in", port, bit));
      lamp->setToolTip(line_name(8 * port + unsigned(bit)));
      lamp->setAccessibleName(line_name(8 * port + unsigned(bit)));
      in_grid->addWidget(lamp, row, 8 - bit, Qt::AlignHCenter);
    }
    auto* value = new QLabel(inputs_);
    value->setObjectName(place("value_in", port));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    in_grid->addWidget(value, row, 9);
    input_values_.push_back(value);
  }
  in_grid->setColumnStretch(10, 1);
  for (unsigned line = 0; line < 8 * info.input_ports; ++line)
    lamps_.push_back(inputs_->findChild<Lamp*>(place("lamp_in", line / 8, int(line % 8))));

  auto* lines_layout = new QVBoxLayout(lines_group_);
  lines_ = new QTableWidget(int(8 * info.input_ports), COLUMNS, lines_group_);
  lines_->setObjectName("lines");
  lines_->setHorizontalHeaderLabels({tr("Line"), tr("Level"), tr("Trigger"), tr("Edges"), tr("Swallowed")});
  lines_->horizontalHeaderItem(SWALLOWED)->setToolTip(
      tr("Occurrences the line's latch may have swallowed while it was still set"));
  lines_->verticalHeader()->hide();
  lines_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (unsigned line = 0; line < 8 * info.input_ports; ++line) {
    // item() returns null for a cell never given an item, and show_inputs and show_counts use it
    // unchecked, so each text cell gets one here. The trigger column holds a combo box instead.
    for (int column : {LINE, LEVEL, EDGES, SWALLOWED}) lines_->setItem(int(line), column, new QTableWidgetItem);
    lines_->item(int(line), LINE)->setText(line_name(line));
    auto* trigger = new QComboBox(lines_);
    trigger->setObjectName(place("trigger_in", line / 8, int(line % 8)));
    // The order must match EDGES_OFFERED, because the chosen index is used directly there: index 1
    // is "falling" and ZELDAQ_EDGE_FALLING.
    trigger->addItems({tr("rising"), tr("falling"), tr("both")});
    trigger->setCurrentIndex(2);
    trigger->setAccessibleName(tr("trigger of %1").arg(line_name(line)));
    // activated fires for the operator's choice, not for setCurrentIndex. When the session does
    // not accept the trigger, the box has already changed, so it is set back to the one the
    // session reports.
    connect(trigger, QOverload<int>::of(&QComboBox::activated), this, [this, line, trigger](int index) {
      if (index < 0 || index >= 3 || session_.set_trigger(line, EDGES_OFFERED[index]) == ZELDAQ_OK) return;
      const QSignalBlocker quiet(trigger);
      for (int i = 0; i < 3; ++i)
        if (EDGES_OFFERED[i] == session_.trigger(line)) trigger->setCurrentIndex(i);
    });
    lines_->setCellWidget(int(line), TRIGGER, trigger);
    show_counts(line);
  }
  lines_->resizeColumnsToContents();
  // The minimum height below is worked out from row 0, so the rows must have their final height
  // first.
  lines_->resizeRowsToContents();
  lines_->horizontalHeader()->setStretchLastSection(true);
  // Six whole rows at any font; the rest scroll.
  lines_->setMinimumHeight(lines_->horizontalHeader()->sizeHint().height() + 6 * lines_->rowHeight(0) +
                           2 * lines_->frameWidth());
  lines_layout->addWidget(lines_);

  // A set output stands out as a lit lamp does, in the outputs' own colour.
  outputs_->setStyleSheet(QStringLiteral("QPushButton:checked { background-color: #F0A030; color: black; font-weight: bold; }"));
  auto* out_grid = new QGridLayout(outputs_);
  for (unsigned port = 0; port < info.output_ports; ++port) {
    out_grid->addWidget(new QLabel(QStringLiteral("out%1").arg(port), outputs_), int(port), 0);
    for (int bit = 7; bit >= 0; --bit) {
      auto* toggle = new QPushButton(QString::number(bit), outputs_);
      toggle->setObjectName(place("toggle_out", port, bit));
      toggle->setCheckable(true);
      toggle->setAccessibleName(QStringLiteral("out%1.%2").arg(port).arg(bit));
      toggle->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      toggle->setFixedWidth(toggle->fontMetrics().horizontalAdvance(QStringLiteral("00")) * 2 + 8);
      const unsigned line = 8 * port + unsigned(bit);
      // A write the module refused puts the toggles back as the outputs are.
      connect(toggle, &QPushButton::toggled, this, [this, line](bool on) {
        if (session_.write_line(line, on) != ZELDAQ_OK) show_outputs();
      });
      out_grid->addWidget(toggle, int(port), 8 - bit);
    }
    auto* value = new QLineEdit(outputs_);
    value->setObjectName(place("value_out", port));
    value->setAccessibleName(QStringLiteral("out%1").arg(port));
    value->setToolTip(tr("0 to 255, or 0x00 to 0xFF; Enter writes the port"));
    value->setMaximumWidth(value->fontMetrics().horizontalAdvance(QStringLiteral("0xFFFF")) + 16);
    connect(value, &QLineEdit::returnPressed, this, [this, port] { write_field(port); });
    out_grid->addWidget(value, int(port), 9);
    output_values_.push_back(value);
  }
  out_grid->setColumnStretch(10, 1);
  for (unsigned line = 0; line < 8 * info.output_ports; ++line)
    toggles_.push_back(outputs_->findChild<QPushButton*>(place("toggle_out", line / 8, int(line % 8))));

  // Set last, so that show_inputs and show_outputs never index half-filled vectors.
  built_ = true;
  built_inputs_ = info.input_ports;
  built_outputs_ = info.output_ports;
}

void Window::show_inputs() {
  if (!built_) return;
  // Bounded by the widgets built, not by the session's port count, so the vector indexes stay in
  // range.
  for (unsigned port = 0; port < input_values_.size(); ++port) {
    const std::uint8_t value = session_.inputs()[port];
    input_values_[port]->setText(hex(value) + QStringLiteral("   ") + binary(value));
    for (unsigned bit = 0; bit < 8; ++bit) {
      const bool high = (value >> bit) & 1u;
      lamps_[8 * port + bit]->set_lit(high);
      lines_->item(int(8 * port + bit), LEVEL)->setText(high ? QStringLiteral("1") : QStringLiteral("0"));
    }
  }
}

void Window::show_outputs() {
  if (!built_) return;
  for (unsigned port = 0; port < output_values_.size(); ++port) {
    const std::uint8_t value = session_.outputs()[port];
    // A field with the keyboard focus is left alone, so that an update does not wipe out what the
    // operator is typing.
    if (!output_values_[port]->hasFocus()) output_values_[port]->setText(hex(value));
    for (unsigned bit = 0; bit < 8; ++bit) {
      QPushButton* toggle = toggles_[8 * port + bit];
      // setChecked emits toggled, which is wired to write_line; unblocked, showing the outputs
      // would write them to the device again, bit by bit.
      const QSignalBlocker quiet(toggle);
      toggle->setChecked((value >> bit) & 1u);
    }
  }
}

void Window::show_counts(unsigned line) {
  // Tests the table rather than built_, because build_ports calls this for each row before built_
  // is set.
  if (lines_ == nullptr || int(line) >= lines_->rowCount()) return;
  const LineCount& count = session_.count(line);
  lines_->item(int(line), EDGES)->setText(QString::number(count.edges));
  lines_->item(int(line), SWALLOWED)->setText(QString::number(count.swallowed));
}

void Window::write_field(unsigned port) {
  const int value = parse_port_value(output_values_[port]->text());
  if (value < 0) {
    // The operator's text is filled in last, so a "%1" typed into the field is shown as it is and
    // not replaced.
    say(tr("out%1 takes 0 to 255 (0x00 to 0xFF): %2").arg(port).arg(output_values_[port]->text()));
    return;
  }
  // Only an accepted write is confirmed here; the cast loses nothing, since the parser admits 0 to
  // 255 only.
  if (session_.write_port(port, std::uint8_t(value)) == ZELDAQ_OK)
    say(tr("out%1 written: %2").arg(port).arg(hex(std::uint8_t(value))));
}

}  // namespace panel
