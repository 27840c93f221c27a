# The lines of the shipped HAProxy configurations that only HAProxy started as root can have
# (its user, its chroot, its socket in /run): left out when a test runs them as itself.
/^    \(user\|group\|chroot\|stats socket\) /d
