# The system calls of the agent's processes in an "strace -f" log of a whole
# run (scripts/try-self-update.sh): read the log twice (name it twice), and
# each call name is printed once. The agent's processes are those running an
# executable named skarvo-tessel* (the agent, its staged, backup and next
# versions, the update helper's copy) and the children they start until
# these run another program: what a unit's system call filter applies to.
# Pass 1 learns who started whom (clone results, which may come after the
# child's first lines) and each successful execve; pass 2 judges each call
# by the program its process ran at that line.
function image_is_agent(pid, line,   i, n, at) {
  at = ""
  n = split(execs[pid], ev, " ")
  for (i = 1; i + 1 <= n; i += 2) if (ev[i] + 0 <= line) at = ev[i + 1]
  if (at != "") return at
  if (pid in parent) return image_is_agent(parent[pid], forked[pid])
  return 0
}
FNR == 1 { pass++ }
pass == 1 {
  pid = $1
  if (match($0, /^[0-9]+ +(<\.\.\. +)?(clone|clone3|fork|vfork)[ (].*= [0-9]+/)) {
    child = $NF + 0
    if (child > 0 && !(child in parent)) { parent[child] = pid; forked[child] = FNR }
  }
  if (match($0, /^[0-9]+ +execve\("[^"]*"/)) {
    path = substr($0, RSTART, RLENGTH); sub(/^[0-9]+ +execve\("/, "", path); sub(/"$/, "", path)
    pending[pid] = path
  }
  if ((pid in pending) && $0 ~ /^[0-9]+ +(<\.\.\. +execve resumed>|execve\().* = 0$/) {
    name = pending[pid]; sub(/.*\//, "", name)
    execs[pid] = execs[pid] " " FNR " " (name ~ /^skarvo-tessel/ ? 1 : 0)
    delete pending[pid]
  }
  next
}
$0 ~ /^[0-9]+ +[a-z0-9_]+\(/ {
  name = $2; sub(/\(.*/, "", name)
  if (image_is_agent($1, FNR) == 1) seen[name] = 1
}
END { for (name in seen) print name }
