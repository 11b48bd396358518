// The bytes of an app that tests install and open: a program this system can
// run that stays open for five minutes, until it is stopped.
#pragma once

#include <string>

namespace zavudiv::teste {

// A shell script here; on Windows a small program built with the tests.
std::string programa_que_dorme();

}  // namespace zavudiv::teste
