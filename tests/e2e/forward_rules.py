"""The forwarding section of a test's configuration document: one entry
per upstream proxy, and the section around them."""


def rule(host="127.0.0.1", port=-1, icp_mode="none", icp_port=0, protocols="http,ftp"):
    return f"""
    <parent>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <host>{host}</host>
      <username></username>
      <password></password>
      <domain></domain>
      <port>{port}</port>
      <icp-mode>{icp_mode}</icp-mode>
      <icp-port>{icp_port}</icp-port>
      <type>http</type>
      <protocols>{protocols}</protocols>
    </parent>"""


def forward_section(rules, carp=False, modulus=0):
    return f"""
  <forward>
    <enabled>true</enabled>
    <carp>{str(carp).lower()}</carp>
    <carp-modulus>{modulus}</carp-modulus>{"".join(rules)}
  </forward>"""
