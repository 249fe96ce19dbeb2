#!/bin/sh
# Writes a help2man include with a section of every subcommand's own --help, so that the man
# page shows each one's arguments and options as the program states them:
#   subcommand_help.sh PROGRAM NAME OUTPUT "SUB" "SUB SUB2" ...
# NAME is the program's installed name, put where the help shows the path it was run by.
set -e
program=$1 name=$2 output=$3
shift 3
{
  echo "[COMMANDS]"
  for sub in "$@"; do
    echo ".SS \"$name $sub\""
    echo ".nf"
    # shellcheck disable=SC2086 # a subcommand path is words
    "$program" $sub --help | sed -e "s|^Usage: [^ ]*|Usage: $name|" -e 's/\\/\\e/g' -e 's/^\./\\\&./' -e "s/^'/\\\\\&'/"
    echo ".fi"
  done
} >"$output.new"
mv "$output.new" "$output"
