// The command line of a benchmark program that reads its own options: each option names a
// variable that keeps its default unless given. read() takes the command line whole before the
// program makes anything: "--help" prints the usage and exits with 0; an unknown option, a
// missing value or one that is not a number where a number belongs prints what is wrong and the
// usage, and exits with 2. (Several of these programs build an index of a million lines first,
// so an option they misread would cost minutes and leave a folder behind.)
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>

namespace reelkit::bench {

class Args {
 public:
  // `what`: one line on what the program measures.
  explicit Args(const std::string& what) : app_(what) {}

  // "--name VALUE", read as the variable's type.
  template <class T>
  Args& option(const std::string& name, T& value, const std::string& help) {
    counted(app_.add_option(name, value, help)->capture_default_str(), value);
    return *this;
  }
  // A value given by its place rather than a name, in the order declared.
  template <class T>
  Args& positional(const std::string& name, T& value, const std::string& help, bool required = false) {
    counted(app_.add_option(name, value, help)->capture_default_str()->required(required), value);
    return *this;
  }

  void read(int argc, char** argv) {
    app_.name(argc > 0 ? argv[0] : "bench");
    try {
      app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::cout << app_.help();
      std::exit(0);
    } catch (const CLI::ParseError& e) {
      std::cerr << app_.get_name() << ": " << e.what() << "\n" << app_.help();
      std::exit(2);
    }
  }

 private:
  // A count cannot be negative: read as unsigned, "-5" would wrap to a count past any machine.
  template <class T>
  static void counted(CLI::Option* option, const T&) {
    if constexpr (std::is_unsigned_v<T>)
      option->check(CLI::Validator(
          [](std::string& text) { return text.find('-') == std::string::npos ? "" : "a count can't be negative: " + text; },
          "COUNT"));
  }

  CLI::App app_;
};

}  // namespace reelkit::bench
