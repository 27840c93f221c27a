#!/usr/bin/env perl
# Prints, one a line, the options of kelt-recv (as --name) and the settings (as name) that the
# Markdown pages given name, for the install test to hold against kelt-recv --help. An option
# standing alone, in prose or in backticks, or after kelt-recv in a command, is kelt-recv's; one
# in a command of another program (`ctest --test-dir ...`) is that program's. A settings line,
# `name = value`, counts in a code block, where the examples of kelt-recv.conf stand; backticked
# in prose it may be another program's (stunnel's `key = machine.key`).
use strict; use warnings;
my (@code, @prose);
while (my $line = <>) {
  chomp $line;
  if ($line =~ /^    /) { push @code, $line } else { push @prose, $line }
}
my %found;
sub take_command {
  my ($text, $settings_too) = @_;
  $text =~ s/^\s+//;
  if ($settings_too && $text =~ /^#?\s*([a-z][a-z-]*) = \S/) { $found{$1} = 1; return; }
  $text =~ s/\s#.*$//;                       # a comment after the command
  $text =~ s/^\$\s+//;                        # a prompt
  $text =~ s/^(?:[A-Z_][A-Z0-9_]*=\S*\s+)+//; # variables set for the command
  my ($program) = $text =~ /^(\S+)/;
  return unless defined $program;
  return unless $program =~ m{(?:^|/)kelt-recv$} || $program =~ /^-/;
  $found{"--$1"} = 1 while $text =~ /(?:^|\s)--([a-z][a-z0-9_-]*)/g;
}
my $code = join("\n", @code);
$code =~ s/\\\n\s*/ /g;                       # continued lines
take_command($_, 1) for split /\n/, $code;
my $prose = join(' ', @prose);
while ($prose =~ s/`([^`]+)`/ /) { take_command($1, 0) }
$found{"--$1"} = 1 while $prose =~ /(?:^|[\s(])--([a-z][a-z0-9_-]*)/g;
print "$_\n" for sort keys %found;
