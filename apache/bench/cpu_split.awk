# Splits a profile of the server into where its CPU time went, from `perf script -F comm,ip,sym,dso`
# of samples with call stacks: each sample is counted once, in the first of these that any frame
# of its stack belongs to:
#
#   handler   the save handler's own code and what it calls: tallowcask.so (its request paths
#             and its threads), redis.so, memcached.so, apcu.so, PHP's files handler (ps_*_files)
#             and the user-handler calls (ps_call_handler, which runs the APCu handler's PHP)
#   session   PHP's session module around the handler: session_start, the id and cookie, the
#             serializer, the cache headers, the write at the end of the request
#   rest      everything else: Apache, PHP's request start and end, the page, the kernel
#
# Prints "handler=F session=F rest=F samples=N", each F the share of the samples.
/^[^\t]/ { flush(); in_sample = 1; next }
/^\t/ {
  if ($0 ~ /\((\/[^)]*\/)?(tallowcask|redis|memcached|apcu)\.so\)$/ ||
      $0 ~ / (ps_[a-z_]*_files|ps_files_[a-z_]*|ps_call_handler)[ (]/)
    handler = 1
  else if ($0 ~ / (zif_session_[a-z_]*|php_session_[a-z_]*|zm_(de)?activate_session|php_rinit_session[a-z_]*|php_rshutdown_session[a-z_]*|ps_srlzr_[a-z_]*|php_var_serialize[a-z_]*|php_var_unserialize[a-z_]*)[ (]/)
    session = 1
  next
}
/^$/ { flush() }
END {
  flush()
  if (samples == 0) { print "handler=0 session=0 rest=0 samples=0"; exit }
  printf "handler=%.4f session=%.4f rest=%.4f samples=%d\n", n["handler"] / samples,
    n["session"] / samples, n["rest"] / samples, samples
}
function flush() {
  if (!in_sample) return
  samples++
  n[handler ? "handler" : session ? "session" : "rest"]++
  in_sample = handler = session = 0
}
