#!/usr/bin/perl
# SPDX-License-Identifier: MIT
#
# Doxygen's input filter for the public headers, which are commented in
# plain `//` for both readers of a header, the one with the file open and
# the one with the API reference. It hands Doxygen:
#   - the opening comment block of the header as the file's description;
#   - a block of `//` lines directly above a declaration (or a #define) as
#     that declaration's comment;
#   - a `//` comment after a declaration (or a #define) on its line, and
#     the `//` lines below it that continue it in its column, as that
#     declaration's comment;
#   - a block over a run of declarations (overloads, accessors) as the
#     comment of each of them;
# and leaves every other comment as it is: a heading over a group of
# declarations that have comments of their own, a block followed by a blank
# line (a section's heading), a comment closing a scope, and anything inside
# a function's body.
# `///` comments pass as they are. The line count never changes, so that
# Doxygen's line numbers are the header's.
use strict;
use warnings;

my @lines = <>;
my $n = @lines;

# Whether each line lies inside a function's body (or any braces other
# than those of a namespace, class, struct, union or enum), found from the
# braces outside comments, strings and character literals.
my @in_body = (0) x $n;
my @body_after = (0) x $n;   # ... and whether its end does
my @depth = (0) x $n;        # the braces open where it starts
my @opens_scope = (0) x $n;  # whether it opens a namespace, class, ... scope
my @stack;        # one entry per open brace: 1 for a body, 0 for a scope
my $statement = '';
for my $i (0 .. $n - 1) {
  $in_body[$i] = grep({ $_ } @stack) ? 1 : 0;
  $depth[$i] = @stack;
  my $code = $lines[$i];
  next if $code =~ /^\s*#/;
  $code =~ s{//.*$}{};
  $code =~ s{"(?:\\.|[^"\\])*"}{""}g;
  $code =~ s{'(?:\\.|[^'\\])*'}{''}g;
  for my $c (split //, $code) {
    if ($c eq '{') {
      my $scope = $statement =~ /\b(?:namespace|class|struct|union|enum)\b[^()=]*$/ ? 0 : 1;
      $scope = 0 if $statement =~ /^\s*extern\s+"C(?:\+\+)?"\s*$/;
      push @stack, $scope;
      $opens_scope[$i] = 1 unless $scope;
      $statement = '';
    } elsif ($c eq '}') {
      pop @stack;
      $statement = '';
    } elsif ($c eq ';') {
      $statement = '';
    } else {
      $statement .= $c;
    }
  }
} continue {
  $body_after[$i] = grep({ $_ } @stack) ? 1 : 0;
}

# group(FIRST): a block documents the declarations that follow it without
# a blank line, a comment or a new scope between them (the overloads of one
# call, the accessors of one value); two or more of them are made a member
# group, whose members all take the block (DISTRIBUTE_GROUP_DOC). The group
# marks are comments on the first and last lines, so no line is added.
sub group {
  my ($first) = @_;
  my $level = $depth[$first];
  return if $opens_scope[$first];
  my ($last, $declarations) = (-1, 0);
  for (my $j = $first; $j < $n; $j++) {
    my $line = $lines[$j];
    unless ($in_body[$j]) {
      last if $depth[$j] < $level || $line !~ /\S/ || $line =~ m{^\s*(?://|#|\})}
        || $line =~ /^\s*(?:public|private|protected):/ || ($j > $first && $opens_scope[$j]);
    }
    $last = $j;
    (my $code = $line) =~ s{\s*//.*$}{};
    $declarations++ if !$body_after[$j] && $code =~ /[;}]\s*$/;
    last if $depth[$j] > $level && !$in_body[$j];
  }
  return if $declarations < 2;
  my ($open, $close) = ('/**@{*/', '/**@}*/');
  $lines[$first] =~ s|^(\s*)|$1$open |;
  if ($lines[$last] =~ m|^(.*?)(\s*//.*)$|s && $lines[$last] !~ m|^\s*//|) {
    $lines[$last] = "$1 $close$2";
  } else {
    $lines[$last] =~ s|\n?$| $close\n|;
  }
}

my $comment_only = qr{^(\s*)//(?!/)(.*)$};
# A declaration's line with a comment after it: code ending in ';' or ','
# (an enumerator or member), an enumerator without its comma, or a macro.
my $trailing = qr{^(\s*\S.*?[;,\w)])(\s+)//(?!/)(.*)$};

my $i = 0;
# The opening block, after the licence line: the header's description, its
# first line (the header's name) the mark of it.
$i++ while $i < $n && ($lines[$i] =~ m{^//\s*SPDX-License-Identifier:} || $lines[$i] !~ /\S/);
if ($i < $n && $lines[$i] =~ $comment_only) {
  $lines[$i] = "/// \@file\n";
  $i++;
  while ($i < $n && $lines[$i] =~ $comment_only) {
    $lines[$i] =~ s{^(\s*)//}{$1///};
    $i++;
  }
}

my $trailing_column = -1;    # the column of the comment being continued
while ($i < $n) {
  my $line = $lines[$i];
  if ($in_body[$i]) {
    $trailing_column = -1;
    $i++;
    next;
  }
  if ($line =~ $comment_only) {
    if ($trailing_column >= 0 && length($1) == $trailing_column) {
      $lines[$i] =~ s{^(\s*)//}{$1///<};
      $i++;
      next;
    }
    $trailing_column = -1;
    # A block: its lines, then what follows it.
    my $first = $i;
    $i++ while $i < $n && $lines[$i] =~ $comment_only && !$in_body[$i];
    my $next = $i < $n ? $lines[$i] : '';
    my $documents = $next =~ /\S/ && $next !~ /^\s*(?:}|#(?!\s*define)|public:|private:|protected:)/;
    # A heading over declarations that carry their own comments.
    $documents = 0 if $next =~ $trailing;
    if ($documents) {
      $lines[$_] =~ s{^(\s*)//}{$1///} for $first .. $i - 1;
      group($i);
    }
    next;
  }
  if ($line =~ $trailing && $line !~ /^\s*#(?!\s*define)/) {
    my ($code, $space) = ($1, $2);
    $trailing_column = length($code) + length($space);
    $lines[$i] = "$code$space///<$3\n";
    $i++;
    next;
  }
  $trailing_column = -1;
  $i++;
}
# A code span of a lone backslash, `\`, reads to Doxygen as an escaped
# backquote that leaves the span open.
s{`\\`}{<tt>\\\\</tt>}g for grep { m{^\s*///} } @lines;
print @lines;
