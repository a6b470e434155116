# Sourced: start_loopback_printer DIR starts a raw "printer" on a loopback port
# that saves each connection (one print job) as DIR/job-N.prn; its port is in
# DIR/port and its process id in $printer_pid. Returns 1 when it did not start.
start_loopback_printer() {
  local dir=$1
  mkdir -p "$dir"
  perl -MIO::Socket::INET -e '
    my ($dir) = @ARGV;
    my $server = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0,
                                       Listen => 5, ReuseAddr => 1) or die "listen: $!";
    open(my $p, ">", "$dir/port.tmp") or die; print $p $server->sockport, "\n"; close $p;
    rename("$dir/port.tmp", "$dir/port");
    my $n = 0;
    while (my $c = $server->accept) {
      $n++; binmode $c;
      open(my $out, ">", "$dir/.job-$n.prn") or die; binmode $out;
      while (sysread($c, my $buf, 65536)) { print $out $buf; }
      close $out; close $c; rename("$dir/.job-$n.prn", "$dir/job-$n.prn");
    }' "$dir" &
  printer_pid=$!
  local _
  for _ in $(seq 1 50); do
    [[ -s $dir/port ]] && return 0
    sleep 0.1
  done
  return 1
}
