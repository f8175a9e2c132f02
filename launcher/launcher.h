// The front of trailurl: from the command line to the one mode a run performs.
#pragma once

namespace launcher {

// Returns the argument text: the command line after the program's own name and
// the blanks and tabs that follow it. Points into `command_line` itself.
char* argument_text(char* command_line);

// Runs the mode that the argument text of `command_line` selects: with a
// slash, extraction from the path before the first slash to the path after it
// (the slash is overwritten with a NUL, in place); without one, redirect with
// the whole text. An empty text does nothing. Always returns 0.
int entry(char* command_line);

// The same modes chosen by the number of arguments, for platforms that hand
// the program its arguments already split: one is the URL file of redirect
// mode, two are the source and the target of extraction mode, any other
// number does nothing. Always returns 0.
int entry_args(int count, char** args);

}  // namespace launcher
