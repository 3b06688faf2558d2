#include "dispatcher.h"
#include "setwright_messages.h"
#include "win32/module.h"

int main(int argc, char** argv) {
  win32_set_image_messages(&setwright_messages);
  return static_cast<int>(Dispatch(CommandTable, argc, argv));
}
