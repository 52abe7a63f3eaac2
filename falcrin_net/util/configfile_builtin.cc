// The built-in configuration document: every key the node reads, its default, and whether a
// user's config.xml may override it (final="0") or not (final="1"). The back-end URLs and the
// super server's node id are deployment values; a deployment document (-D) replaces this one.
// sk_http/usersFileKey is the users-file key every install shared before each got its own
// (<dbroot>/userfile.key): it is only read to rewrite a users file written under it.
#include "falcrin_net/util/configfile.h"

namespace {

// configFile_init parses this when no deployment path is set, so it must stay well-formed XML: a
// parse failure makes init return -1. Keys marked final="1" ignore the user file. Keys with empty
// text, such as operator_keys, revoked_certificates and contentRightsCommand, give no value at
// all: S_getConfigContent logs an error and every getter returns -1 whatever the user file says.
// The comma lists come back as one string, closenessThreshold with its surrounding blanks, and the
// integer getters read only the first number, 100 for clusterSizeThreshold. The log module has no
// loglevel key.
constexpr const char kBuiltinDocument[] = R"XML(<config>
  <log>
    <globallevel final="0">ERR</globallevel>
    <consolelevel final="0">ERR</consolelevel>
    <filelevel final="0">ERR</filelevel>
    <filepath final="0">skyrel.log</filepath>
    <maxfiles final="1">10</maxfiles>
  </log>
  <sk_http>
    <loglevel final="0">ERR</loglevel>
    <port final="0">50726</port>
    <xbmcPort final="0">9777</xbmcPort>
    <documentRoot final="0">falcrin_www</documentRoot>
    <usersFileKey final="1">6b1f3e9a0c27d45888e2a1f7c9034b6de51a7f20c3b98d4e1f6a05c2b7e93d18</usersFileKey>
    <workers final="0">32</workers>
    <headerTimeoutMs final="0">10000</headerTimeoutMs>
  </sk_http>
  <sk_api>
    <loglevel final="0">ERR</loglevel>
    <metadataBaseUrl final="0">https://metadata.skyrel.example/skyrel2</metadataBaseUrl>
    <statBaseUrl final="0">http://stats.skyrel.example/skstats/</statBaseUrl>
    <connectivityTestUrl final="0">http://metadata.skyrel.example:80/skyrel2/index/connectivity-test</connectivityTestUrl>
    <verifyPeer final="0">1</verifyPeer>
    <timeoutMs final="0">30000</timeoutMs>
  </sk_api>
  <sk_storage>
    <loglevel final="0">ERR</loglevel>
    <storageSize final="1">10240</storageSize>
    <cacheSize final="1">5120</cacheSize>
    <root final="0">/var/lib/falcrin</root>
    <dbroot final="0">/var/lib/falcrin</dbroot>
  </sk_storage>
  <sk_nodeid>
    <loglevel final="0">ERR</loglevel>
    <netId final="1">17</netId>
    <nodeType final="1">0</nodeType>
  </sk_nodeid>
  <sk_conn>
    <loglevel final="0">ERR</loglevel>
    <default_timeout final="1">10000</default_timeout>
    <user_defined_ports final="0">0</user_defined_ports>
    <first_port_in_range final="0">42042</first_port_in_range>
    <number_of_ports_in_range final="0">10</number_of_ports_in_range>
    <bind_address final="0">0.0.0.0</bind_address>
    <uploadRateKbit final="0">0</uploadRateKbit>
    <frame_mask final="1">5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f</frame_mask>
    <max_incoming_connections final="0">512</max_incoming_connections>
    <max_incoming_per_address final="0">32</max_incoming_per_address>
    <frame_deadline_ms final="0">30000</frame_deadline_ms>
    <operator_keys final="1"></operator_keys>
    <revoked_certificates final="1"></revoked_certificates>
  </sk_conn>
  <sk_pull>
    <loglevel final="0">ERR</loglevel>
    <pullIndexListSize final="1">2</pullIndexListSize>
    <pullIndexMaxSpread final="1">300</pullIndexMaxSpread>
    <pullTrackingMaxSpread final="1">300</pullTrackingMaxSpread>
    <max_learned_connects final="0">64</max_learned_connects>
    <max_learned_connects_per_address final="0">4</max_learned_connects_per_address>
  </sk_pull>
  <sk_push>
    <loglevel final="0">ERR</loglevel>
    <nodesPerCopy final="1">3</nodesPerCopy>
    <maxCopiesCount final="1">20</maxCopiesCount>
    <maxOngoingPushJobs final="1">2</maxOngoingPushJobs>
    <participateInPushJob final="1">1</participateInPushJob>
    <contentRightsCommand final="1"></contentRightsCommand>
  </sk_push>
  <sk_balance>
    <loglevel final="0">ERR</loglevel>
    <max_rn_update_index_receivers final="1">20</max_rn_update_index_receivers>
    <max_rn_update_tracking_receivers final="1">15</max_rn_update_tracking_receivers>
    <pushify_ratio final="1">2</pushify_ratio>
    <min_pushify_ratio final="1">4</min_pushify_ratio>
    <max_tracking_nodes final="1">100</max_tracking_nodes>
    <max_index_only_contents final="0">256</max_index_only_contents>
    <asked_contents_remembered final="0">1024</asked_contents_remembered>
  </sk_balance>
  <supportServer>
    <maxPMTrustLevel final="1">12</maxPMTrustLevel>
    <maxPMQuantity final="1">1</maxPMQuantity>
    <exchangeALWithMaxNodes final="1">4</exchangeALWithMaxNodes>
    <exchangeALMaxSize final="1">5</exchangeALMaxSize>
  </supportServer>
  <superServer>
    <exchangeALWithMaxNodes final="1">4</exchangeALWithMaxNodes>
  </superServer>
  <sk_cc>
    <loglevel final="0">ERR</loglevel>
    <minExchange final="1">10</minExchange>
    <clusterSizeThreshold final="1">100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100</clusterSizeThreshold>
    <maxAliveListExchangeNumber final="1">125,125,125,125,125,125,125,125,125,125,125,125,125,125,125,125</maxAliveListExchangeNumber>
    <clusterSizeUpLimit final="1">500,500,500,500,500,500,500,500,500,500,500,500,500,500,500,500</clusterSizeUpLimit>
    <maxSize final="1">610</maxSize>
    <maxAlivelistSizeAtExchange final="1">50</maxAlivelistSizeAtExchange>
    <closenessThreshold final="1"> 100,110,120,130,140,150,160,170,180,190,200,210,220,230,240,250 </closenessThreshold>
    <closenessWeightPingTime final="1">70</closenessWeightPingTime>
    <closenessWeightISP final="1">20</closenessWeightISP>
    <closenessWeightCountry final="1">10</closenessWeightCountry>
    <percentageFromGoodEnough final="1">75</percentageFromGoodEnough>
    <minPingRequestTimeSpan final="1">600</minPingRequestTimeSpan>
    <superServer final="1">01=736b79:72:656c0000=XX:00000:0000000000:00000:SKYRL:0000.0027:000.0014=00017=SS=unNAT:127.000.000.001:42043:42043=000.000.000.000:00000:00000=*****************=05:04066=0000000000000001=01=01</superServer>
    <unNATedRNListSize final="1">5</unNATedRNListSize>
    <percentageFromOldPingCloseness final="1">75</percentageFromOldPingCloseness>
  </sk_cc>
  <sk_upnp>
    <loglevel final="0">ERR</loglevel>
    <enabled final="0">1</enabled>
  </sk_upnp>
  <sk_util>
    <loglevel final="0">ERR</loglevel>
  </sk_util>
  <sk_timer>
    <loglevel final="0">ERR</loglevel>
  </sk_timer>
  <sk_control>
    <loglevel final="0">ERR</loglevel>
  </sk_control>
  <sk_discovery>
    <loglevel final="0">ERR</loglevel>
  </sk_discovery>
  <sk_mediator>
    <loglevel final="0">ERR</loglevel>
  </sk_mediator>
  <sk_itree>
    <loglevel final="0">ERR</loglevel>
  </sk_itree>
  <sk_itreeh>
    <loglevel final="0">ERR</loglevel>
  </sk_itreeh>
  <initialization>
    <loglevel final="0">ERR</loglevel>
  </initialization>
</config>)XML";

}  // namespace

// Returns the static array itself, valid for the whole process; the tests also pass it to
// configFile_initFromStrings.
const char* configFile_builtinDocument() { return kBuiltinDocument; }
