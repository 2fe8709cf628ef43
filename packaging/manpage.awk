# The manual page skarvo-tessel(8), in roff (man(7) macros), from the template
# given as input, whose marker lines it replaces:
#   @NAME@ @SYNOPSIS@ @DESCRIPTION@ @OPTIONS@ @EXIT_STATUS@  from the agent's
#       --help output (the file named by -v help=FILE)
#   @ENVIRONMENT@  from the section "## Configuration" of README.md (-v readme=FILE):
#       its paragraphs and its settings table
# and @VERSION@ and @DATE@ in any line (-v version=, -v date=). What it does
# not expect in either source stops it with status 1 and a message, so that a
# change there is carried over or fails the build, never silently dropped.
# POSIX awk (mawk does); run it with LC_ALL=C, which makes it work on bytes.
#
# The help's shape: a first paragraph "NAME: what it is. More text.", a
# paragraph whose first line is "usage: NAME ARGS" (lines "  NAME ARGS" after
# it are further forms) with the modes as items ("  WORDS  what it does",
# words separated by ", "; a deeper-indented line without a gap of two
# spaces goes on with the item above) and prose lines, a paragraph "Exit
# status: ...", and paragraphs of prose and items in between, which become the
# description. Items become .TP entries, prose becomes filled text.

function fail(msg) {
  print "manpage.awk: " msg >"/dev/stderr"
  failed = 1
  exit 1
}

# Every occurrence of from in s replaced by to, taken literally (gsub would
# read "\\" and "&" in to).
function subst(s, from, to,    out, i) {
  out = ""
  while ((i = index(s, from)) > 0) {
    out = out substr(s, 1, i - 1) to
    s = substr(s, i + length(from))
  }
  return out s
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# Source text as roff text: backslashes shown as such, the dash this page's
# sources use as a named glyph, and nothing else outside printable ASCII
# (groff would need to be told the encoding, and a character it cannot show
# is a warning).
function esc(s, where) {
  s = subst(s, "\\", "\\e")
  s = subst(s, "—", "\\(em")
  if (s ~ /[^\t -~]/) fail(where ": a character other than printable ASCII or an em dash: " s)
  return s
}

# Hyphens of option words ("-d", "--help", "\"--apply-update-helper\"") are
# minus signs (\-), as a reader copies them; other hyphens stay hyphens.
function dashes(s,    out, i, c, lead, option) {
  out = ""
  lead = 1
  option = 0
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == " ") {
      lead = 1
      option = 0
    } else if (lead && c == "-") {
      lead = 0
      option = 1
    } else if (!(lead && (c == "\"" || c == "'" || c == "("))) {
      lead = 0
    }
    out = out ((c == "-" && option) ? "\\-" : c)
  }
  return out
}

function literal(s) {
  return "\\fB" subst(s, "-", "\\-") "\\fR"
}

# A text line as roff input: one that starts with "." or "'" would be read as
# a request.
function text_line(s) {
  if (s ~ /^[.']/) s = "\\&" s
  return s
}

# Markdown's inline forms of the README (`code`, **strong**) as roff.
function markdown(s, where,    n, seg, i, out, m, part, j) {
  s = esc(s, where)
  n = split(s, seg, "`")
  if (n % 2 == 0) fail(where ": a ` without its pair: " s)
  out = ""
  for (i = 1; i <= n; i++) {
    if (i % 2 == 0) {
      out = out literal(seg[i])
      continue
    }
    if (seg[i] == "") continue
    m = split(seg[i], part, /\*\*/)
    if (m % 2 == 0) fail(where ": a ** without its pair: " s)
    for (j = 1; j <= m; j++) out = out (j % 2 == 0 ? "\\fB" dashes(part[j]) "\\fR" : dashes(part[j]))
  }
  return out
}

# An item's words ("-v, version, --version", "KORVA_HUB_URL", "(no word)"):
# each in bold, hyphens as minus signs; a word in parentheses describes and
# stays roman.
function item_words(s, where,    n, w, i, out) {
  n = split(s, w, /, /)
  out = ""
  for (i = 1; i <= n; i++) {
    if (i > 1) out = out ", "
    if (w[i] ~ /^\(.*\)$/) out = out dashes(esc(w[i], where))
    else out = out literal(esc(w[i], where))
  }
  return out
}

# ---- the help ----

# The lines from..to of the help (a paragraph, or its part after the
# synopsis) as roff, appended to the section sec: prose filled, items as .TP
# entries.
function help_block(sec, from, to,    i, line, where, prose, key, text, indent, depth) {
  prose = ""
  key = ""
  for (i = from; i <= to; i++) {
    line = H[i]
    where = "--help line " i
    if (line !~ /^ /) {
      if (key != "") {
        help_item(sec, key, text, where)
        key = ""
        emit(sec, ".PP")
      }
      prose = prose (prose == "" ? "" : " ") trim(line)
      continue
    }
    if (prose != "") {
      emit(sec, text_line(dashes(esc(prose, where))))
      prose = ""
    }
    match(line, /^ +/)
    depth = RLENGTH
    line = trim(line)
    if (key != "" && depth > indent && line !~ /[^ ]  +[^ ]/) {
      text = text " " line
      continue
    }
    if (!match(line, /[^ ]  +[^ ]/)) fail(where ": an item without two spaces between its words and their meaning: " line)
    if (key != "") help_item(sec, key, text, where)
    indent = depth
    key = substr(line, 1, RSTART)
    text = trim(substr(line, RSTART + 1))
  }
  if (key != "") help_item(sec, key, text, where)
  if (prose != "") emit(sec, text_line(dashes(esc(prose, where))))
}

function help_item(sec, key, text, where) {
  emit(sec, ".TP")
  emit(sec, text_line(item_words(key, where)))
  emit(sec, text_line(dashes(esc(text, where))))
}

function emit(sec, s) {
  out_text[sec] = out_text[sec] (out_text[sec] == "" ? "" : "\n") s
}

function read_help(    line, n, i, start, rest, sentence, dot, forms, w, words, j, k, form, para) {
  n = 0
  while ((getline line < help) > 0) H[++n] = line
  close(help)
  if (n == 0) fail("no --help output in " help)
  i = 1
  para = 0
  while (i <= n) {
    if (H[i] ~ /^[ \t]*$/) {
      i++
      continue
    }
    start = i
    while (i <= n && H[i] !~ /^[ \t]*$/) i++
    para++
    if (para == 1) {
      if (!match(H[start], /^[a-z][a-z0-9-]*: /)) fail("--help does not start with \"NAME: what it is\": " H[start])
      prog = substr(H[start], 1, RLENGTH - 2)
      rest = ""
      for (k = start; k < i; k++) rest = rest (rest == "" ? "" : " ") trim(k == start ? substr(H[k], RLENGTH + 1) : H[k])
      dot = index(rest, ". ")
      sentence = dot ? substr(rest, 1, dot - 1) : rest
      sub(/\.$/, "", sentence)
      emit("NAME", text_line(subst(prog, "-", "\\-") " \\- " dashes(esc(sentence, "--help line 1"))))
      emit("DESCRIPTION", text_line(literal(prog) " is " dashes(esc(rest, "--help line 1"))))
      continue
    }
    if (H[start] ~ /^usage: /) {
      forms = 0
      for (k = start; k < i; k++) {
        form = k == start ? substr(H[k], 8) : trim(H[k])
        if (k > start && (H[k] !~ /^ / || index(form, prog) != 1 || form ~ /[^ ]  +[^ ]/)) break
        if (forms++) emit("SYNOPSIS", ".br")
        w = split(form, words, " ")
        if (words[1] != prog) fail("--help line " k ": the usage does not name " prog ": " H[k])
        emit("SYNOPSIS", literal(prog))
        for (j = 2; j <= w; j++) {
          if (words[j] ~ /^\[[^]]*\]$/) emit("SYNOPSIS", "[\\fI" esc(substr(words[j], 2, length(words[j]) - 2), "--help line " k) "\\fR]")
          else emit("SYNOPSIS", literal(esc(words[j], "--help line " k)))
        }
      }
      if (k == i) fail("--help: the usage lists no modes")
      help_block("OPTIONS", k, i - 1)
      continue
    }
    if (H[start] ~ /^Exit status: /) {
      H[start] = substr(H[start], 14)
      help_block("EXIT_STATUS", start, i - 1)
      continue
    }
    emit("DESCRIPTION", ".PP")
    help_block("DESCRIPTION", start, i - 1)
  }
  if (prog == "") fail("--help has no text")
  if (out_text["SYNOPSIS"] == "") fail("--help has no \"usage: \" line")
  if (out_text["EXIT_STATUS"] == "") fail("--help has no \"Exit status: \" paragraph")
}

# ---- the README's settings ----

# The section "## Configuration" of the README: its paragraphs and its one
# table, whose header must read as below (its four columns are what the page
# shows for each setting).
function read_readme(    line, n, in_section, where, para, rows, cells, k, name, rest, header) {
  header = "| Environment variable | File member | Default | Meaning |"
  n = 0
  in_section = 0
  para = ""
  rows = 0
  while ((getline line < readme) > 0) {
    n++
    where = readme " line " n
    if (line ~ /^## /) {
      if (in_section) break
      in_section = line == "## Configuration"
      continue
    }
    if (!in_section) continue
    if (line ~ /^[ \t]*$/) {
      readme_paragraph(para, where)
      para = ""
      continue
    }
    if (line ~ /^\|/) {
      readme_paragraph(para, where)
      para = ""
      rows++
      if (rows == 1) {
        if (line != header) fail(where ": the settings table's header is not \"" header "\": " line)
        continue
      }
      if (rows == 2) {
        if (line !~ /^\|[-:| ]+\|$/) fail(where ": no header separator under the settings table: " line)
        continue
      }
      sub(/^\| */, "", line)
      sub(/ *\|$/, "", line)
      if (split(line, cells, / \| /) != 4) fail(where ": a settings row without four cells: " line)
      for (k = 1; k <= 4; k++) cells[k] = trim(cells[k])
      if (!match(cells[1], /^`[A-Z][A-Z0-9_]*`/)) fail(where ": a setting whose first cell does not start with its `NAME`: " cells[1])
      name = substr(cells[1], 2, RLENGTH - 2)
      rest = trim(substr(cells[1], RLENGTH + 1))
      emit("ENVIRONMENT", ".TP")
      emit("ENVIRONMENT", literal(name) (rest == "" ? "" : " " markdown(rest, where)))
      emit("ENVIRONMENT", text_line(markdown(cells[4], where)))
      emit("ENVIRONMENT", ".br")
      emit("ENVIRONMENT", "Default: " markdown(cells[3], where))
      emit("ENVIRONMENT", ".br")
      emit("ENVIRONMENT", "File member: " markdown(cells[2], where))
      settings++
      continue
    }
    if (line ~ /^(    |\t|#|[-*+] |[0-9]+\. |>)/) fail(where ": the page cannot show this kind of markdown block: " line)
    para = para (para == "" ? "" : " ") trim(line)
  }
  close(readme)
  readme_paragraph(para, where)
  if (!in_section && out_text["ENVIRONMENT"] == "") fail(readme ": no section \"## Configuration\"")
  if (!settings) fail(readme ": the section \"## Configuration\" has no settings table")
}

function readme_paragraph(para, where) {
  if (para == "") return
  if (out_text["ENVIRONMENT"] != "") emit("ENVIRONMENT", ".PP")
  emit("ENVIRONMENT", text_line(markdown(para, where)))
}

# ---- the page ----

BEGIN {
  if (help == "" || readme == "" || version == "" || date == "") fail("usage: awk -v help=FILE -v readme=FILE -v version=V -v date=D -f manpage.awk TEMPLATE")
  read_help()
  read_readme()
}

{
  line = subst($0, "@VERSION@", subst(esc(version, "the version"), "-", "\\-"))
  line = subst(line, "@DATE@", esc(date, "the date"))
  if (line ~ /^@[A-Z_]+@$/) {
    sec = substr(line, 2, length(line) - 2)
    if (!(sec in out_text)) fail("the template names an unknown part " line)
    print out_text[sec]
    used[sec] = 1
    next
  }
  if (line ~ /@[A-Z_]+@/) fail("the template line " FNR " holds a marker among other text: " line)
  print line
}

END {
  if (failed) exit 1
  for (sec in out_text)
    if (!(sec in used)) {
      print "manpage.awk: the template has no @" sec "@" >"/dev/stderr"
      exit 1
    }
}
