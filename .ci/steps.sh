# Step timing for the CI scripts: source it after setting STEP_LABEL.
#   begin "what"   prints "==== <label>: what" and starts the clock
#   end "what"     prints "==== <label>: what done in N s"
step_started=0
begin() {
  step_started=$(date +%s)
  echo "==== ${STEP_LABEL}: $1"
}
end() {
  echo "==== ${STEP_LABEL}: $1 done in $(( $(date +%s) - step_started )) s"
}
